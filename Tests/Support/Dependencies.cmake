# The loopback HTTP server of the tests.
find_path(HS_HTTPLIB_DIR httplib.h REQUIRED)
target_include_directories(hotshell_testsupport PUBLIC ${HS_HTTPLIB_DIR})
