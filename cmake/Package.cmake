# A Debian package of the SDK and the tools: cpack -G DEB in the build folder (after building)
# writes hotshell_<version>_<arch>.deb, which installs below /usr what `cmake --install` does.
set(CPACK_PACKAGE_NAME hotshell)
set(CPACK_PACKAGE_VENDOR "The hotshell developers")
set(CPACK_PACKAGE_CONTACT "The hotshell developers <hotshell@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Start-up shell of a mobile game: SDK, host and packer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The libraries' own dependencies come from dpkg-shlibdeps; the headers need JSON's, and the game
# module rules a compiler, CMake and pkg-config.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nlohmann-json3-dev, libprotobuf-dev, cmake, pkg-config, g++")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx-light")
# Only what `cmake --install` installs by default; the tests and benchmarks stay out.
include(CPack)
