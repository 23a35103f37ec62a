# Installing the shell as an SDK: its two shared libraries (versioned), every public header under
# include/hotshell (paths kept, so "Engine/Core/Log.h" resolves as in the tree) with
# hotshell/Version.h, a CMake package with the components engine (hotshell::engine) and shell
# (hotshell::hotshell), pkg-config files, the game module functions, the licence, the nginx
# script and the sample's pictures, audio and configuration template.
#
#   cmake --install build --prefix <dir>        or a .deb: cpack -G DEB (see Package.cmake)
#   find_package(hotshell 0.1 REQUIRED COMPONENTS shell) in a game project, then
#   hotshell_add_game_module(...) and hotshell_add_aot_files(...)
# The multiarch library folder (lib/x86_64-linux-gnu), as Debian lays libraries out, under any prefix.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(HOTSHELL_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE STRING "library folder below the prefix")
else()
  set(HOTSHELL_INSTALL_LIBDIR lib CACHE STRING "library folder below the prefix")
endif()
set(CMAKE_INSTALL_LIBDIR ${HOTSHELL_INSTALL_LIBDIR})
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
# The Debian packages the components become (Package.cmake).
set(HS_DEB_NAME_runtime libhotshell${PROJECT_VERSION_MAJOR})
set(HS_DEB_NAME_dev libhotshell-dev)
set(HS_DEB_NAME_tools hotshell-tools)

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
# Debian components: the versioned libraries are the runtime, the unversioned link the -dev package.
install(TARGETS hotshell_engine EXPORT hotshellEngineTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS hotshell EXPORT hotshellShellTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT runtime NAMELINK_COMPONENT dev)
# The shell's own machinery, not for game code: the routine scheduler, the reset of the process
# state, what signs, patches and lays out content for the boot and the packer, and every
# "*Internal.h" (the ways in that the shell's own tools and checks use). No installed header may
# include one of them: scripts/check-sdk.sh compiles each installed header on its own.
# The update engine's rooms (the download, the launch guard) are the boot's own too: game code
# confirms a launch through ConfirmLaunch.h. The data folder's layout stays installed: the release
# and key-list headers name their files by it.
set(hs_internal_headers RoutineScheduler.h ProcessState.h BranchFilter.h ByteDiffPatch.h ConfigSignature.h
  ContentLayout.h EncryptionPaths.h EncryptionTable.h ExtraModules.h ModuleName.h ModulePatch.h
  PatchDecoder.h Precompression.h EntryPoint.h LaunchGuard.h ModuleDownload.h ModuleSource.h
  RequestFailure.h CRelease.h BuiltModule.h)
set(hs_header_excludes PATTERN "*Internal.h" EXCLUDE)
foreach(h IN LISTS hs_internal_headers)
  list(APPEND hs_header_excludes PATTERN ${h} EXCLUDE)
endforeach()
# The UI renderer is a tool of the host and the packer, not part of the SDK: its headers stay out.
foreach(dir Engine MainScripts)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION include/hotshell/${dir} COMPONENT dev
    FILES_MATCHING PATTERN "*.h"
    ${hs_header_excludes}
    PATTERN "Http" EXCLUDE
    PATTERN "Render" EXCLUDE)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/include/hotshell/Version.h DESTINATION include/hotshell COMPONENT dev)
install(EXPORT hotshellEngineTargets NAMESPACE hotshell:: DESTINATION ${hs_package_dir} COMPONENT dev)
install(EXPORT hotshellShellTargets NAMESPACE hotshell:: DESTINATION ${hs_package_dir} COMPONENT dev)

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
  DESTINATION ${hs_package_dir} COMPONENT dev)

# The prefix from the .pc file's own folder (<prefix>/<libdir>/pkgconfig), however deep the libdir.
file(RELATIVE_PATH hs_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(pc hotshell hotshell-engine)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

# Each Debian package carries the licence as its copyright file and the changelog, compressed as
# Debian wants them (gzip -9n: no name, no time, so the same sources give the same bytes).
find_program(HS_GZIP gzip REQUIRED)
function(hs_gzip source out)
  execute_process(COMMAND ${HS_GZIP} -9nc ${source} OUTPUT_FILE ${out} COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
hs_gzip(${PROJECT_SOURCE_DIR}/debian/changelog ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz)
foreach(man hotshell hotshell-pack)
  hs_gzip(${PROJECT_SOURCE_DIR}/docs/man/${man}.1 ${CMAKE_BINARY_DIR}/package/${man}.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/package/${man}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()
foreach(component runtime dev tools)
  set(doc ${CMAKE_INSTALL_DATADIR}/doc/${HS_DEB_NAME_${component}})
  install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/package/changelog.Debian.gz
    DESTINATION ${doc} COMPONENT ${component})
endforeach()
# The guide (and its keys and updates pages) goes with the tools it describes; --help names it there.
install(FILES ${PROJECT_SOURCE_DIR}/docs/GUIDE.md ${PROJECT_SOURCE_DIR}/docs/KEYS.md ${PROJECT_SOURCE_DIR}/docs/UPDATES.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${HS_DEB_NAME_tools}
  COMPONENT tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/pictures DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${HS_DEB_NAME_tools}
  COMPONENT tools)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/serve-nginx.sh DESTINATION ${hs_share_dir} COMPONENT tools)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Samples/Pictures ${PROJECT_SOURCE_DIR}/Samples/Audio
  ${PROJECT_SOURCE_DIR}/Samples/OutOfTree DESTINATION ${hs_share_dir}/sample COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/Samples/config.json.in DESTINATION ${hs_share_dir}/sample COMPONENT tools)
