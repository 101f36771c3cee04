#include "core/cpu.h"

#include <sched.h>
#include <sys/resource.h>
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

}  // namespace qv
