// Sets a library's switch record for one scope and puts the previous record back at its end:
//   test::ScopedSwitches off(&DiarizationSwitches::fusion_f0, false);   // one field changed
//   test::ScopedSwitches all(AudioSwitches{.token_matrix_heavy = true});  // the whole record
#pragma once

#include <type_traits>

#include "core/switches.h"

namespace qv::test {

template <class T>
class ScopedSwitches {
public:
    explicit ScopedSwitches(const T& record) : saved_(switches<T>()) { set_switches(record); }
    template <class V>
    ScopedSwitches(V T::*field, std::type_identity_t<V> value) : saved_(switches<T>()) {
        T changed = saved_;
        changed.*field = std::move(value);
        set_switches(changed);
    }
    ~ScopedSwitches() { set_switches(saved_); }
    ScopedSwitches(const ScopedSwitches&) = delete;
    ScopedSwitches& operator=(const ScopedSwitches&) = delete;

private:
    T saved_;
};

}  // namespace qv::test
