# The tests' support library; the benchmarks use it too, also in builds without the tests.
if(NOT TARGET qv_test_support)
  find_package(GTest REQUIRED)
  set(QV_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/tests/support)
  add_library(qv_test_support STATIC ${QV_SUPPORT_DIR}/temp_dir.cpp ${QV_SUPPORT_DIR}/log_capture.cpp
              ${QV_SUPPORT_DIR}/test_paths.cpp ${QV_SUPPORT_DIR}/test_data.cpp ${QV_SUPPORT_DIR}/fake_llm_server.cpp
              ${QV_SUPPORT_DIR}/wav.cpp ${QV_SUPPORT_DIR}/manual_timers.cpp
              ${QV_SUPPORT_DIR}/diarization_score.cpp ${QV_SUPPORT_DIR}/spoken_words.cpp
              ${QV_SUPPORT_DIR}/machine_lock.cpp ${QV_SUPPORT_DIR}/private_bus.cpp)
  target_include_directories(qv_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_test_support PUBLIC qv_core GTest::gtest GTest::gmock nlohmann_json::nlohmann_json
                        PRIVATE qv_httplib)
  target_compile_options(qv_test_support PRIVATE ${QV_WARNINGS})
  qv_test_paths_definitions(qv_test_support)
endif()

# Documents made by the tests and benchmarks: Word and OpenDocument archives (libzip), PDFs.
if(NOT TARGET qv_test_documents)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  add_library(qv_test_documents STATIC ${PROJECT_SOURCE_DIR}/tests/support/document_fixtures.cpp)
  target_include_directories(qv_test_documents PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_test_documents PUBLIC qv_core qv_test_support PRIVATE fmt::fmt PkgConfig::LIBZIP)
  target_compile_options(qv_test_documents PRIVATE ${QV_WARNINGS})
endif()

# Update packages made by the tests and benchmarks: minisign keys and signatures, tar archives.
if(NOT TARGET qv_test_update)
  add_library(qv_test_update STATIC ${PROJECT_SOURCE_DIR}/tests/support/update_package.cpp)
  target_include_directories(qv_test_update PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_test_update PUBLIC qv_core PRIVATE fmt::fmt PkgConfig::SODIUM PkgConfig::LIBARCHIVE)
  target_compile_options(qv_test_update PRIVATE ${QV_WARNINGS})
endif()

# Calendars and address books of the Evolution Data Server test service, made through its client
# libraries; for the tests and benchmarks of the desktop scans and the page's tests (qv_eds_fill).
if(NOT TARGET qv_test_eds)
  add_library(qv_test_eds STATIC ${PROJECT_SOURCE_DIR}/tests/support/eds_fixture.cpp
              ${PROJECT_SOURCE_DIR}/tests/support/private_eds.cpp)
  target_include_directories(qv_test_eds PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qv_test_eds PUBLIC qv_core qv_test_support PRIVATE fmt::fmt PkgConfig::EDS)
  target_compile_options(qv_test_eds PRIVATE ${QV_WARNINGS})
endif()
