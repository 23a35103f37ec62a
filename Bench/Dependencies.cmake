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
foreach(target bench_bootroad bench_download bench_resume)
  if(TARGET ${target})
    if(TARGET hotshell_testsupport)
      target_link_libraries(${target} PRIVATE hotshell_testsupport)
    else()
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
endforeach()

# The patch benchmark compares the sample game's module with a build of it in which one function
# changed: the sample's source with that function's body edited, made at configure time.
if(TARGET bench_modulepatch)
  set(hs_sample_src ${PROJECT_SOURCE_DIR}/Samples/Game/CHotFixManager.cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${hs_sample_src})
  file(READ ${hs_sample_src} hs_sample_text)
  set(hs_from [[Log::Info("sample game: message " + std::to_string(eventID) + " for version " + (version ? *version : "?"));]])
  set(hs_to [[if (!version) Log::Warning("sample game: message " + std::to_string(eventID) + " without a version");
        else Log::Info("sample game: message " + std::to_string(eventID) + " for code version " + *version);]])
  string(FIND "${hs_sample_text}" "${hs_from}" hs_at)
  if(hs_at EQUAL -1 OR NOT TARGET sample_vantrel_v1)
    message(WARNING "bench_modulepatch: the sample game's OnAppStart changed; the benchmark is left out")
    set_target_properties(bench_modulepatch PROPERTIES EXCLUDE_FROM_ALL ON)
  else()
    string(REPLACE "${hs_from}" "${hs_to}" hs_changed "${hs_sample_text}")
    file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/SampleGameChanged.cpp CONTENT "${hs_changed}" @ONLY)
    hotshell_add_game_module(bench_vantrel_changed ${CMAKE_CURRENT_BINARY_DIR}/SampleGameChanged.cpp)
    target_compile_definitions(bench_vantrel_changed PRIVATE SAMPLE_CODE_VERSION="1.0.1")
    # Shipped modules are often stripped of debug information: both forms are measured.
    set(hs_stripped)
    foreach(t sample_vantrel_v1 bench_vantrel_changed)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/${t}.stripped.so)
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:${t}> ${out}
        DEPENDS ${t} VERBATIM)
      list(APPEND hs_stripped ${out})
    endforeach()
    add_custom_target(bench_modulepatch_modules DEPENDS ${hs_stripped})
    add_dependencies(bench_modulepatch bench_modulepatch_modules)
    target_compile_definitions(bench_modulepatch PRIVATE
      HS_SAMPLE_MODULE="$<TARGET_FILE:sample_vantrel_v1>"
      HS_SAMPLE_MODULE_CHANGED="$<TARGET_FILE:bench_vantrel_changed>"
      HS_SAMPLE_MODULE_STRIPPED="${CMAKE_CURRENT_BINARY_DIR}/sample_vantrel_v1.stripped.so"
      HS_SAMPLE_MODULE_CHANGED_STRIPPED="${CMAKE_CURRENT_BINARY_DIR}/bench_vantrel_changed.stripped.so")
  endif()
endif()

# The screenshot benchmark draws with the UI renderer.
if(TARGET bench_screenshot)
  target_link_libraries(bench_screenshot PRIVATE hotshell_render)
endif()
