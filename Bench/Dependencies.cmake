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

# The boot road benchmark packs its app with the real packer and serves it from the tests'
# loopback server, so it needs the test support library (built with the tests).
if(TARGET bench_bootroad)
  if(TARGET hotshell_testsupport)
    target_link_libraries(bench_bootroad PRIVATE hotshell_testsupport)
  else()
    set_target_properties(bench_bootroad PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endif()

# The screenshot benchmark draws with the UI renderer.
if(TARGET bench_screenshot)
  target_link_libraries(bench_screenshot PRIVATE hotshell_render)
endif()
