# The loopback HTTP server of the tests (cpp-httplib, Debian ships it as a compiled library).
pkg_check_modules(HS_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(hotshell_testsupport PUBLIC PkgConfig::HS_HTTPLIB Threads::Threads)

# Boots of packed apps: the packer, the host, the test modules and the aot files they pack.
target_compile_definitions(hotshell_testsupport PUBLIC
  HS_PACK_EXE="$<TARGET_FILE:hotshell-pack>"
  HS_HOST_EXE="$<TARGET_FILE:hotshell-host>"
  HS_TEST_MODULE_DIR="${CMAKE_BINARY_DIR}/modules"
  HS_AOT_DIR="${CMAKE_BINARY_DIR}/aot")
add_dependencies(hotshell_testsupport hotshell-pack hotshell-host hotshell_aot_files)
