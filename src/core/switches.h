// A library's environment switches live in one record of its own (a plain struct whose member
// defaults are the values when nothing is set). The start-up reads the environment once
// (main's read_startup_switches) and the program sets each record before its threads start;
// switches<T>() is the record, read-only afterwards. Tests set the record instead of the
// environment, and put the old one back when done (test::ScopedSwitches).
// Thread rule: set_switches only while no other thread reads that record.
#pragma once

namespace qv {

template <class T>
T& switches_slot() {
    static T record;
    return record;
}

template <class T>
const T& switches() {
    return switches_slot<T>();
}

template <class T>
void set_switches(const T& record) {
    switches_slot<T>() = record;
}

// The core's own: QV_DEBUG lines (QUORVANE_DEBUG, on only for "1", "true", "yes" or "on") and
// the threads' scheduling by class (QUORVANE_QOS, off only for exactly "0").
struct CoreSwitches {
    bool debug = false;
    bool thread_qos = true;
};

}  // namespace qv
