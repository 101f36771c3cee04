// Not built: the compiler is run on it by the core tests, which expect it to be refused because
// it drops a result (see tests/core/CMakeLists.txt).
#include "core/error.h"

qv::Status save();

void save_and_forget() {
    save();
}
