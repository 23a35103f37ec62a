# The download benchmark serves its file from a loopback server (cpp-httplib).
if(TARGET bench_download)
  pkg_check_modules(HS_BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(bench_download PRIVATE PkgConfig::HS_BENCH_HTTPLIB)
endif()

# The container benchmarks start every loop on a 64-byte line, so that where the subject's and
# the peer's inner loops happen to fall does not tilt their ratio.
foreach(target bench_cbetterlist bench_circularbuffer)
  if(TARGET ${target})
    target_compile_options(${target} PRIVATE -falign-loops=64)
  endif()
endforeach()
