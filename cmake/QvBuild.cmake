# Shared target settings: warnings, sanitizers, unity builds, and the per-library test helper.

# Designated initializers that leave members at their defaults are house style; g++ 12 warns
# about them under -Wextra.
set(QV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Werror=unused-result)
if(QV_SANITIZE)
  set(QV_UNITY OFF)   # a missing include only shows without unity
  # -O1 -g1: line tables are all a report needs, and they keep the folder and the links small.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
  # GLib, Evolution Data Server and WebKit's JavaScriptCore are built without frame pointers:
  # the leak checker's fast unwinder stops at their first frame, so no suppression naming a
  # function of theirs can match. Tests that talk to EDS or open a WebKit page (and the programs
  # they start) unwind the slow way.
  set(QV_SLOW_UNWIND_TEST_ENV "ASAN_OPTIONS=string_prepend:fast_unwind_on_malloc=0:")
endif()
if(QV_TSAN)
  if(QV_SANITIZE)
    message(FATAL_ERROR "QV_TSAN and QV_SANITIZE cannot be combined: use one build folder for each")
  endif()
  set(QV_UNITY OFF)
  # Every target, the helper programs the tests start included: a child built without it would
  # hide its own races.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
endif()

# Third-party and standard headers most library, test and benchmark files include, precompiled
# once per build for each set of flags (qv_add_library below, tests/CMakeLists.txt,
# bench/CMakeLists.txt): with unity batches, parsing them was still
# a sixth of a test batch's compile. Only in unity builds: the sanitizer builds compile each file
# alone to catch a missing include, which a forced header would hide.
set(QV_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <algorithm> <atomic> <chrono> <cmath> <expected>
    <filesystem> <fstream> <functional> <future> <limits> <map> <memory> <mutex> <optional> <random>
    <regex> <set> <span> <string> <string_view> <thread> <variant> <vector>)

set(QV_LIB_PCH_SKIP core audio transcription shell integrations)

# qv_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Builds static library qv_<name>, includes rooted at src/.
function(qv_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${A_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(qv_${name} PRIVATE ${QV_WARNINGS})
  target_link_libraries(qv_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(QV_UNITY)
    set_target_properties(qv_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # The same headers, precompiled once with the libraries' flags: each library batch parsed
    # them again, a second or two of every batch's compile. Libraries whose outside packages
    # add a flag that changes those headers (-fopenmp from ggml and whisper.cpp, -pthread or
    # -D_REENTRANT from libpulse, GTK and Evolution Data Server) would not match it and are left
    # out; GCC names a library that does not match (-Winvalid-pch).
    if(name IN_LIST QV_LIB_PCH_SKIP)
      return()
    endif()
    if(NOT TARGET qv_lib_pch)
      file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/lib_pch.cpp CONTENT "")
      add_library(qv_lib_pch OBJECT ${PROJECT_BINARY_DIR}/lib_pch.cpp)
      target_link_libraries(qv_lib_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
      target_compile_options(qv_lib_pch PRIVATE ${QV_WARNINGS})
      target_precompile_headers(qv_lib_pch PRIVATE ${QV_PCH_HEADERS})
    endif()
    target_precompile_headers(qv_${name} REUSE_FROM qv_lib_pch)
  endif()
endfunction()

# qv_add_tests(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...] [TSAN_SLOW <pattern>...]
#              [ASAN_OFF <pattern>...] [COST <n>])
# One GoogleTest executable per library: qv_<name>_tests. Test cases are discovered at test
# time so the build does not run the binaries. LABELS default to "unit"; adding "tsan-slow"
# leaves an executable out of `make test-tsan`. Cases named by GoogleTest filter patterns (such as
# Suite.Case or Suite.*) get a label besides LABELS: TSAN_SLOW ones "tsan-slow", those whose time
# goes into uninstrumented inference, which the thread sanitizer slows many times over while
# checking nothing of ours; ASAN_OFF ones "asan-off", which `make test-asan` leaves out, each
# with its reason beside it. COST orders a run that has no timings of its own yet (a fresh
# clone): higher first.
function(qv_add_tests name)
  cmake_parse_arguments(A "" "COST" "SOURCES;DEPS;LABELS;RESOURCE_LOCK;TSAN_SLOW;ASAN_OFF" ${ARGN})
  add_executable(qv_${name}_tests ${A_SOURCES})
  target_compile_options(qv_${name}_tests PRIVATE ${QV_WARNINGS})
  target_link_libraries(qv_${name}_tests PRIVATE ${A_DEPS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(QV_UNITY)
    # Headers are most of a test file's compile. Where two files' helpers share a name, one
    # keeps them in a namespace named after the file, so the two can share a batch.
    set_target_properties(qv_${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_precompile_headers(qv_${name}_tests REUSE_FROM qv_test_pch)
  endif()
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  set(props LABELS "${A_LABELS}" ENVIRONMENT "QV_TEST_DATA=${QV_TEST_DATA_DIR}")
  if("llm" IN_LIST A_LABELS)
    # A real llama-server's two threads wait for each other spinning: beside another such server
    # on too few cores every token crawls (two at once on a 2-core machine ran past their 300 s
    # call limit). Declared, so a parallel run keeps two of its slots for each.
    list(APPEND props PROCESSORS 2)
  endif()
  if(QV_SLOW_UNWIND_TEST_ENV AND "eds" IN_LIST A_LABELS)
    list(APPEND props ENVIRONMENT_MODIFICATION "${QV_SLOW_UNWIND_TEST_ENV}")
  endif()
  if(A_COST)
    list(APPEND props COST ${A_COST})
  endif()
  list(LENGTH A_RESOURCE_LOCK lock_count)
  if(lock_count EQUAL 1)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(qv_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       TEST_LIST qv_${name}_cases PROPERTIES ${props})
  if(NOT A_TSAN_SLOW AND NOT A_ASAN_OFF AND lock_count LESS 2)
    return()
  endif()
  # A script that CTest reads after the discovered list relabels the named cases and gives them
  # more than one lock (a list-valued property does not survive the discovery's arguments: its
  # second value is read as a property name). A filter pattern becomes a regular expression:
  # "." stands for itself, "*" for any run of characters, "?" for one.
  set(relabel_script "foreach(t IN LISTS qv_${name}_cases)\n  set(labels \"${A_LABELS}\")\n")
  if(lock_count GREATER 1)
    string(APPEND relabel_script "  set_tests_properties(\"\${t}\" PROPERTIES RESOURCE_LOCK \"${A_RESOURCE_LOCK}\")\n")
  endif()
  foreach(group IN ITEMS "TSAN_SLOW;tsan-slow" "ASAN_OFF;asan-off")
    list(GET group 0 option)
    list(GET group 1 label)
    if(NOT A_${option})
      continue()
    endif()
    list(JOIN A_${option} "|" regex)
    string(REPLACE "." "\\." regex "${regex}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    string(APPEND relabel_script "  if(t MATCHES [=[^(${regex})$]=])\n    list(APPEND labels ${label})\n  endif()\n")
  endforeach()
  string(APPEND relabel_script "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"\${labels}\")\nendforeach()\n")
  set(relabel ${CMAKE_CURRENT_BINARY_DIR}/qv_${name}_relabel.cmake)
  file(WRITE ${relabel} "${relabel_script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${relabel})
endfunction()

# qv_test_case_properties(<executable> <Suite.Case> <PROPERTY> <value> ...): properties of one
# discovered test case, such as the resource lock of the one case that uses a scarce thing.
# The file is read after the discovered list, so the case exists by then; one value each, since
# a list-valued property does not survive this either.
function(qv_test_case_properties exe case)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_${case}_properties.cmake)
  list(JOIN ARGN " " props)
  file(WRITE ${file} "set_tests_properties(${case} PROPERTIES ${props})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# qv_slow_unwind_tests(<test>...): tests whose processes go through GLib's, EDS's or WebKit's
# frames unwind the slow way in the asan build, so the suppressions naming those frames match.
function(qv_slow_unwind_tests)
  if(QV_SLOW_UNWIND_TEST_ENV)
    set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT_MODIFICATION "${QV_SLOW_UNWIND_TEST_ENV}")
  endif()
endfunction()

# qv_test_paths_definitions(<target>): where the test set-up puts things (tests/support/test_paths.cpp
# reads these). The tests' support library and the benchmarks both compile that file.
function(qv_test_paths_definitions target)
  target_compile_definitions(${target} PRIVATE
    QV_TEST_DATA_DIR="${QV_TEST_DATA_DIR}"
    QV_LLAMA_SERVER_PATH="${QV_LLAMA_SERVER}"
    QV_SILERO_VAD_PATH="${QV_SILERO_VAD}"
    QV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QV_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()
