#include "core/error.h"

namespace qv {

std::string Error::describe() const {
    std::string out;
    for (const auto& c : contexts_) {
        out += c;
        out += ": ";
    }
    out += message_;
    return out;
}

}  // namespace qv
