# Shared target settings: warnings, sanitizers, unity builds, and the per-library test helper.

# Designated initializers that leave members at their defaults are house style; g++ 12 warns
# about them under -Wextra.
set(QV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(QV_SANITIZE)
  set(QV_UNITY OFF)   # a missing include only shows without unity
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QV_TSAN)
  if(QV_SANITIZE)
    message(FATAL_ERROR "QV_TSAN and QV_SANITIZE cannot be combined: use one build folder for each")
  endif()
  set(QV_UNITY OFF)
  # Every target, the helper programs the tests start included: a child built without it would
  # hide its own races.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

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
  endif()
endfunction()

# qv_add_tests(<name> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...] [TSAN_SLOW <pattern>...])
# One GoogleTest executable per library: qv_<name>_tests. Test cases are discovered at test
# time so the build does not run the binaries. LABELS default to "unit"; adding "tsan-slow"
# leaves an executable out of `make test-tsan`. TSAN_SLOW names cases (GoogleTest filter
# patterns, such as Suite.Case or Suite.*) that get the "tsan-slow" label besides LABELS:
# those whose time goes into uninstrumented inference, which the sanitizer slows many times over
# while checking nothing of ours.
function(qv_add_tests name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK;TSAN_SLOW" ${ARGN})
  add_executable(qv_${name}_tests ${A_SOURCES})
  target_compile_options(qv_${name}_tests PRIVATE ${QV_WARNINGS})
  target_link_libraries(qv_${name}_tests PRIVATE ${A_DEPS} qv_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  set(props LABELS "${A_LABELS}" ENVIRONMENT "QV_TEST_DATA=${QV_TEST_DATA_DIR}")
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  set(discover qv_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  if(NOT A_TSAN_SLOW)
    gtest_discover_tests(${discover} PROPERTIES ${props})
    return()
  endif()
  # The binary is listed twice, split by filter; a script that CTest reads after the second
  # list relabels its cases (a list-valued property does not survive the discovery's arguments).
  list(JOIN A_TSAN_SLOW ":" slow)
  gtest_discover_tests(${discover} TEST_FILTER "-${slow}" PROPERTIES ${props})
  gtest_discover_tests(${discover} TEST_FILTER "${slow}" TEST_LIST qv_${name}_tsan_slow PROPERTIES ${props})
  set(relabel ${CMAKE_CURRENT_BINARY_DIR}/qv_${name}_tsan_slow.cmake)
  file(WRITE ${relabel} "if(qv_${name}_tsan_slow)\n"
       "  set_tests_properties(\${qv_${name}_tsan_slow} PROPERTIES LABELS \"${A_LABELS};tsan-slow\")\n"
       "endif()\n")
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
