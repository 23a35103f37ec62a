# The Debian packages, split as Debian splits a library (cpack -G DEB in the build folder, after
# building; scripts/check-sdk.sh builds, installs and lints them):
#   libhotshell0      the versioned runtime libraries, in the multiarch library folder
#   libhotshell-dev   headers, the CMake package, pkg-config files and the unversioned links
#   hotshell-tools    the host, the packer, the nginx script, the man pages, the guide and the sample
#   *-dbgsym          the debug symbols of each, split out of the stripped binaries (.ddeb)
set(CPACK_PACKAGE_NAME hotshell)
set(CPACK_PACKAGE_VENDOR "The hotshell developers")
set(CPACK_PACKAGE_CONTACT "The hotshell developers <hotshell@hotshell.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision, as in debian/changelog.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(hs_deb_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
# The debug symbols go into <package>-dbgsym (.ddeb) and the shipped binaries are stripped of
# them in the same step (CPack strips only what it finds unstripped, so no CPACK_STRIP_FILES).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# Each package's own dependencies on shared libraries come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
# Permissions as Debian wants them whatever the build machine's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# CPack indents each line after the summary by one space and writes an empty line as " .".
set(hs_about
"hotshell is the start-up shell of a mobile game: it shows the boot screen,
fetches the server's configuration, downloads, verifies and patches the
game's code, falls back to code that starts when an update does not, and
hands over to the game module with services for game code.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${HS_DEB_NAME_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# shlibs for the packages with versioned libraries: a program built against them depends on this
# very version while the interface may change from one 0.x to the next.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "start-up shell of a mobile game - runtime libraries
${hs_about}

This package holds the shell library and its engine layer, which a game
built with the shell and its game modules load at run time.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${HS_DEB_NAME_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The headers include JSON's; the CMake package and the pkg-config files are read by tools a team
# picks for itself, so they are suggested, not required (nor is any compiler).
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${HS_DEB_NAME_runtime} (= ${hs_deb_version}), nlohmann-json3-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkg-config, hotshell-tools")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_DESCRIPTION "start-up shell of a mobile game - development files
${hs_about}

This package holds what game modules are built against: the headers, the
CMake package (find_package(hotshell COMPONENTS shell)) with the functions
that build a game module, and pkg-config files.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${HS_DEB_NAME_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${HS_DEB_NAME_runtime} (= ${hs_deb_version})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "nginx-light, ${HS_DEB_NAME_dev}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "start-up shell of a mobile game - host and packer
${hs_about}

This package holds the host (hotshell), which boots a packed app headless
and draws its boot screen in the terminal, the packer (hotshell-pack), which
makes key pairs, app folders, signed content and configuration documents and
checks that content boots an app, a script that serves content with nginx,
the sample's files and the guide.")

set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianFinish.cmake)

# Only what `cmake --install` installs by default; the tests and benchmarks stay out.
include(CPack)
