# Libraries from Debian packages (installed by scripts/setup.sh) and third_party/ (npm packages).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(ONIG IMPORTED_TARGET oniguruma)

# Header-only: standalone Asio, Howard Hinnant's date, cpp-httplib, stb.
add_library(quorlen_headers INTERFACE)
target_compile_definitions(quorlen_headers INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
target_include_directories(quorlen_headers INTERFACE ${HTTPLIB_INCLUDE_DIR} ${DATE_INCLUDE_DIR})

# ONNX Runtime, unpacked by the setup script.
set(ORT_ROOT ${CMAKE_SOURCE_DIR}/third_party/onnxruntime)
if(EXISTS ${ORT_ROOT}/lib/libonnxruntime.so.1)
  add_library(onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime PROPERTIES
    IMPORTED_LOCATION ${ORT_ROOT}/lib/libonnxruntime.so.1
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES ${ORT_ROOT}/include)
  set(QUORLEN_HAVE_ORT ON)
else()
  message(WARNING "ONNX Runtime not found in ${ORT_ROOT}: run scripts/setup.sh")
  set(QUORLEN_HAVE_ORT OFF)
endif()

# Desktop host libraries (GTK 3, WebKitGTK 4.1, Ayatana AppIndicator); optional at configure time.
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
