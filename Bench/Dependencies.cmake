# The download benchmark serves its file from a loopback server (cpp-httplib).
if(TARGET bench_download)
  pkg_check_modules(HS_BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(bench_download PRIVATE PkgConfig::HS_BENCH_HTTPLIB)
endif()
