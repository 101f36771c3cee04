#include "core/thread.h"

namespace qv {

void set_current_thread_name(const std::string& name) {
    std::string os_name = name.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

}  // namespace qv
