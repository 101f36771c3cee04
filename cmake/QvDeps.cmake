# Outside libraries. Debian packages come through find_package/pkg-config; the native libraries
# that Debian 12 lacks (ggml, whisper.cpp, ONNX Runtime) come from the prefix that
# scripts/deps.sh builds outside the clone (QV_NATIVE_PREFIX).

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
# Charset detection of text files in legacy encodings (prep documents, notes files).
pkg_check_modules(ICU_I18N REQUIRED IMPORTED_TARGET icu-i18n)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The menu-bar tray: a StatusNotifierItem whose menu goes out over D-Bus (window module only).
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
# The account secrets live in the Secret Service (gnome-keyring, KWallet) through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# Desktop notifications (meeting alerts) and outbound HTTPS (the workspace service, updates).
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
# Time zones of calendar files: their VTIMEZONE blocks and the system's zone data.
pkg_check_modules(LIBICAL REQUIRED IMPORTED_TARGET libical)
# The desktop's calendars and address books (its online accounts included) live in Evolution
# Data Server; its client libraries read them.
pkg_check_modules(EDS REQUIRED IMPORTED_TARGET libecal-2.0 libebook-1.2)
# Update packages are gzip'd tar archives; a well-kept reader beats a hand-written tar parser.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# Web pages the assistant reads arrive as the browser's DOM, and HTML documents as files; gumbo
# parses both into text.
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
# The XML inside Word and OpenDocument archives, read as a stream.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
find_path(QV_ASIO_INCLUDE asio.hpp REQUIRED)
add_library(qv_asio INTERFACE)
target_include_directories(qv_asio INTERFACE ${QV_ASIO_INCLUDE})
target_compile_definitions(qv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
find_path(QV_HTTPLIB_INCLUDE httplib.h REQUIRED)
find_library(QV_HTTPLIB_LIB cpp-httplib REQUIRED)
add_library(qv_httplib INTERFACE)
target_include_directories(qv_httplib INTERFACE ${QV_HTTPLIB_INCLUDE})
target_link_libraries(qv_httplib INTERFACE ${QV_HTTPLIB_LIB} Threads::Threads)
# Debian's library is built with these; the header's structs change with them, so users must match.
target_compile_definitions(qv_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

set(QV_NATIVE_PREFIX "" CACHE PATH "Prefix with ggml, llama-server, whisper.cpp and ONNX Runtime (scripts/deps.sh)")
if(NOT QV_NATIVE_PREFIX)
  message(FATAL_ERROR "QV_NATIVE_PREFIX is not set: run scripts/deps.sh and pass its last line")
endif()
list(PREPEND CMAKE_PREFIX_PATH ${QV_NATIVE_PREFIX})
# A build folder configured against another prefix keeps that prefix's package folders and server
# in its cache, and would link the old libraries; forget them when the prefix changes. A server
# path given by hand (outside the old prefix) stays.
if(DEFINED QV_CONFIGURED_PREFIX AND NOT QV_CONFIGURED_PREFIX STREQUAL QV_NATIVE_PREFIX)
  unset(ggml_DIR CACHE)
  unset(whisper_DIR CACHE)
  string(FIND "${QV_LLAMA_SERVER}" "${QV_CONFIGURED_PREFIX}/" qv_old_server_at)
  if(qv_old_server_at EQUAL 0)
    unset(QV_LLAMA_SERVER CACHE)
  endif()
endif()
set(QV_CONFIGURED_PREFIX ${QV_NATIVE_PREFIX} CACHE INTERNAL "The native prefix this folder was configured for")
set(QV_LLAMA_SERVER ${QV_NATIVE_PREFIX}/bin/llama-server CACHE FILEPATH "llama-server binary")
set(QV_SILERO_VAD ${QV_NATIVE_PREFIX}/share/silero_vad_v5.onnx)

find_package(ggml QUIET)
find_package(whisper QUIET)
if(TARGET whisper)
  message(STATUS "whisper.cpp from ${QV_NATIVE_PREFIX}")
else()
  message(FATAL_ERROR "whisper.cpp not found in ${QV_NATIVE_PREFIX}; run scripts/deps.sh")
endif()

add_library(qv_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(qv_onnxruntime PROPERTIES
  IMPORTED_LOCATION ${QV_NATIVE_PREFIX}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${QV_NATIVE_PREFIX}/include/onnxruntime)
set(CMAKE_BUILD_RPATH ${QV_NATIVE_PREFIX}/lib)
set(CMAKE_INSTALL_RPATH ${QV_NATIVE_PREFIX}/lib)

# Test data (generated models) lives in the build folder, never in the tree.
set(QV_TEST_DATA_DIR ${PROJECT_BINARY_DIR}/test-data)
