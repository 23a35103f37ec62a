# Installing the shell as an SDK: its two shared libraries (versioned), every public header under
# include/hotshell (paths kept, so "Engine/Core/Log.h" resolves as in the tree) with
# hotshell/Version.h, a CMake package with the components engine (hotshell::engine) and shell
# (hotshell::hotshell), pkg-config files, the game module functions, the licence, the nginx
# script and the sample's pictures, audio and configuration template.
#
#   cmake --install build --prefix <dir>        or a .deb: cpack -G DEB (see Package.cmake)
#   find_package(hotshell 0.1 REQUIRED COMPONENTS shell) in a game project, then
#   hotshell_add_game_module(...) and hotshell_add_aot_files(...)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The same names in the tree as from the package, so game module rules read alike in both.
add_library(hotshell::hotshell ALIAS hotshell)
add_library(hotshell::engine ALIAS hotshell_engine)
set_target_properties(hotshell PROPERTIES EXPORT_NAME hotshell)
set_target_properties(hotshell_engine PROPERTIES EXPORT_NAME engine)

# libhotshell.so.0 -> libhotshell.so.0.1.0. The code runtime matches metadata files to loaded
# libraries by soname, so an app packs the aot files of the very build it links against.
set_target_properties(hotshell hotshell_engine PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# The shell finds the engine layer beside it; programs installed later find both in ../lib.
set_target_properties(hotshell hotshell_engine PROPERTIES INSTALL_RPATH "$ORIGIN")
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

set(hs_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/hotshell)
set(hs_share_dir ${CMAKE_INSTALL_DATADIR}/hotshell)

# One export set per component, so that finding only the engine layer defines only its target.
install(TARGETS hotshell_engine EXPORT hotshellEngineTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS hotshell EXPORT hotshellShellTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The shell's own machinery, not for game code: the routine scheduler, the reset of the process
# state, what signs, patches and lays out content for the boot and the packer, and every
# "*Internal.h" (the ways in that the shell's own tools and checks use). No installed header may
# include one of them: scripts/check-sdk.sh compiles each installed header on its own.
set(hs_internal_headers RoutineScheduler.h ProcessState.h BranchFilter.h ByteDiffPatch.h ConfigSignature.h
  ContentLayout.h EncryptionPaths.h EncryptionTable.h ExtraModules.h ModuleFiles.h ModuleName.h ModulePatch.h
  PatchDecoder.h Precompression.h EntryPoint.h)
set(hs_header_excludes PATTERN "*Internal.h" EXCLUDE)
foreach(h IN LISTS hs_internal_headers)
  list(APPEND hs_header_excludes PATTERN ${h} EXCLUDE)
endforeach()
# The UI renderer is a tool of the host and the packer, not part of the SDK: its headers stay out.
foreach(dir Engine MainScripts)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION include/hotshell/${dir}
    FILES_MATCHING PATTERN "*.h"
    ${hs_header_excludes}
    PATTERN "Http" EXCLUDE
    PATTERN "Render" EXCLUDE)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/include/hotshell/Version.h DESTINATION include/hotshell)
install(EXPORT hotshellEngineTargets NAMESPACE hotshell:: DESTINATION ${hs_package_dir})
install(EXPORT hotshellShellTargets NAMESPACE hotshell:: DESTINATION ${hs_package_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/hotshellConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/hotshellConfig.cmake
  INSTALL_DESTINATION ${hs_package_dir})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/hotshellConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/package/hotshellConfig.cmake
  ${CMAKE_BINARY_DIR}/package/hotshellConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/GameModule.cmake
  DESTINATION ${hs_package_dir})

foreach(pc hotshell hotshell-engine)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/serve-nginx.sh DESTINATION ${hs_share_dir})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Samples/Pictures ${PROJECT_SOURCE_DIR}/Samples/Audio
  ${PROJECT_SOURCE_DIR}/Samples/OutOfTree DESTINATION ${hs_share_dir}/sample)
install(FILES ${PROJECT_SOURCE_DIR}/Samples/config.json.in DESTINATION ${hs_share_dir}/sample)
