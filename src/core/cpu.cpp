#include "core/cpu.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/switches.h"

namespace qv {

std::optional<unsigned> available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
    int n = CPU_COUNT(&set);
    if (n <= 0) return std::nullopt;
    return static_cast<unsigned>(n);
}

void set_thread_qos(std::uint32_t qos_class) {
    if (!switches<CoreSwitches>().thread_qos) return;
    int nice = 0;
    int policy = SCHED_OTHER;
    if (qos_class <= kQosBackground) {
        nice = 19;
        policy = SCHED_BATCH;
    } else if (qos_class <= kQosUtility) {
        nice = 5;
    }
    sched_param param{};
    (void)sched_setscheduler(0, policy, &param);   // 0 = the calling thread on Linux
    // On Linux a thread id given to PRIO_PROCESS changes only that thread.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

namespace {
constexpr unsigned kCapSysNice = 23;

bool has_cap_sys_nice() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("CapEff:")) continue;
        try {
            return (std::stoull(line.substr(7), nullptr, 16) >> kCapSysNice) & 1u;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}
}  // namespace

bool may_lower_niceness_to(int nice) {
    rlimit limit{};
    // RLIMIT_NICE's value v allows niceness down to 20 - v.
    if (::getrlimit(RLIMIT_NICE, &limit) == 0 &&
        (limit.rlim_cur == RLIM_INFINITY || 20 - static_cast<long long>(limit.rlim_cur) <= nice))
        return true;
    return has_cap_sys_nice();
}

namespace {
double cpu_clock_seconds(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double process_cpu_seconds() { return cpu_clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }
double thread_cpu_seconds() { return cpu_clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace qv
