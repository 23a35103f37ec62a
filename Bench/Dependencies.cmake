# The container benchmarks start every loop on a 64-byte line, so that where the subject's and
# the peer's inner loops happen to fall does not tilt their ratio.
foreach(target bench_cbetterlist bench_circularbuffer)
  if(TARGET ${target})
    target_compile_options(${target} PRIVATE -falign-loops=64)
  endif()
endforeach()

# The boot road and download benchmarks pack their app with the real packer and serve it from
# the tests' loopback server and nginx, so they need the test support library (built with the
# tests).
foreach(target bench_bootroad bench_download)
  if(TARGET ${target})
    if(TARGET hotshell_testsupport)
      target_link_libraries(${target} PRIVATE hotshell_testsupport)
    else()
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
endforeach()
