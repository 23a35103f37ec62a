# The loopback HTTP server of the tests (cpp-httplib, Debian ships it as a compiled library).
pkg_check_modules(HS_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(hotshell_testsupport PUBLIC PkgConfig::HS_HTTPLIB Threads::Threads)
