// How much of the machine the calling thread may use, and at what priority. Long background
// passes (the voice-identity frames of a whole session) size their worker pools and lower
// their priority here so that they leave the live recording room.
// Thread rule: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace qv {

// The number of CPUs this process may run on (its affinity mask, so `taskset` counts), or
// nullopt when the system cannot tell.
std::optional<unsigned> available_parallelism();

// Quality-of-service class values (0x21 user-interactive, 0x19 user-initiated, 0x15 default,
// 0x11 utility, 0x09 background).
inline constexpr std::uint32_t kQosUtility = 0x11;
inline constexpr std::uint32_t kQosBackground = 0x09;

// Sets the calling thread's scheduling to match the class: background and below run as
// SCHED_BATCH at nice 19 (below everything the user waits for, the model server included, which
// an unprivileged program can never lower again once raised), utility at nice 5, the higher
// classes at nice 0. Threads the caller starts afterwards inherit it. Does nothing when
// QUORVANE_QOS is exactly "0" (CoreSwitches::thread_qos). Failures are ignored: a thread that keeps its priority still
// does its work.
void set_thread_qos(std::uint32_t qos_class);

// Whether this process may set a niceness as low as `nice` on a thread of its own user:
// CAP_SYS_NICE, or a soft RLIMIT_NICE that reaches it. Raising one needs neither.
bool may_lower_niceness_to(int nice);

// Processor seconds used so far by the whole process (every thread) and by the calling thread.
double process_cpu_seconds();
double thread_cpu_seconds();

}  // namespace qv
