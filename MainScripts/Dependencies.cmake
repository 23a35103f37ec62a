# Signatures of downloaded code modules. No public header needs libsodium, so game modules do not
# inherit it; the packer and the signing tests link it themselves (hence GLOBAL).
pkg_check_modules(HS_SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
target_link_libraries(hotshell PRIVATE PkgConfig::HS_SODIUM)
