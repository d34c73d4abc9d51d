# Debian libraries as imported targets, and the two fetched source packages
# compiled here (tools/fetch-sources unpacks them under third_party/).

find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(Boost 1.74 REQUIRED)
if(TALLWICK_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ROCKSDB REQUIRED IMPORTED_TARGET rocksdb)
pkg_check_modules(OLM REQUIRED IMPORTED_TARGET olm)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TBB REQUIRED IMPORTED_TARGET tbb)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(ZBAR REQUIRED IMPORTED_TARGET zbar)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# The desktop layer. Optional so that the rest of the tree configures where
# GTK and WebKitGTK are not installed; platform/webview checks TW_HAVE_WEBVIEW.
# The indicator library is only dlopen()ed, so only its headers are used.
pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources)
if(GTK3_FOUND AND WEBKITGTK_FOUND AND APPINDICATOR_FOUND AND GLIB_COMPILE_RESOURCES)
  set(TW_HAVE_WEBVIEW ON)
else()
  set(TW_HAVE_WEBVIEW OFF)
  message(STATUS "GTK 3, WebKitGTK 4.1 or ayatana-appindicator3 missing: platform/webview is not built")
endif()

find_library(RANDOMX_LIBRARY randomx REQUIRED)
find_path(RANDOMX_INCLUDE_DIR randomx.h REQUIRED)
add_library(tw_dep_randomx INTERFACE)
target_link_libraries(tw_dep_randomx INTERFACE ${RANDOMX_LIBRARY})
target_include_directories(tw_dep_randomx SYSTEM INTERFACE ${RANDOMX_INCLUDE_DIR})

set(TW_THIRD_PARTY ${PROJECT_SOURCE_DIR}/third_party)

# SQLCipher amalgamation. Every SQLite store in the process goes through this
# build; its symbols stay out of the shared-object export list so that a
# system libsqlite3 loaded by another library never binds to them.
set(TW_SQLCIPHER_DIR ${TW_THIRD_PARTY}/sqlcipher)
if(NOT EXISTS ${TW_SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "third_party/sqlcipher is missing: run tools/fetch-sources")
endif()
add_library(tw_sqlcipher STATIC ${TW_SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(tw_sqlcipher SYSTEM PUBLIC ${TW_SQLCIPHER_DIR})
target_compile_definitions(tw_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL HAVE_STDINT_H=1 SQLITE_THREADSAFE=1 SQLITE_TEMP_STORE=2
          SQLITE_ENABLE_FTS5 SQLITE_ENABLE_RTREE
          SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown)
target_compile_options(tw_sqlcipher PRIVATE -w)
target_link_libraries(tw_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
# Only this archive: hiding every static library's symbols would also hide
# the sanitizer runtime's allocator in the fuzz build.
target_link_options(tw_sqlcipher INTERFACE -Wl,--exclude-libs,libtw_sqlcipher.a)

# blst: the portable C core plus the hand-written assembly it dispatches to.
set(TW_BLST_DIR ${TW_THIRD_PARTY}/blst)
if(NOT EXISTS ${TW_BLST_DIR}/src/server.c)
  message(FATAL_ERROR "third_party/blst is missing: run tools/fetch-sources")
endif()
add_library(tw_blst STATIC ${TW_BLST_DIR}/src/server.c ${TW_BLST_DIR}/build/assembly.S)
target_include_directories(tw_blst SYSTEM PUBLIC ${TW_BLST_DIR}/bindings)
target_compile_options(tw_blst PRIVATE -w -fno-builtin)
