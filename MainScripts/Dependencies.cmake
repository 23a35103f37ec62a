# Signatures of downloaded code modules.
pkg_check_modules(HS_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(hotshell PUBLIC PkgConfig::HS_SODIUM)
