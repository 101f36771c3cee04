#include "core/cpu.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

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
        nice = 10;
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
double cpu_clock_seconds(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double process_cpu_seconds() { return cpu_clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }
double thread_cpu_seconds() { return cpu_clock_seconds(CLOCK_THREAD_CPUTIME_ID); }

}  // namespace qv
