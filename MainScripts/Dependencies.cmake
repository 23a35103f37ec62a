# Signatures of downloaded code modules. No public header needs libsodium, so game modules do not
# inherit it; the packer and the signing tests link it themselves (hence GLOBAL).
pkg_check_modules(HS_SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
target_link_libraries(hotshell PRIVATE PkgConfig::HS_SODIUM)
# Delta patches and compressed copies of content (libzstd, zlib). GLOBAL for the tests that check
# the results with the libraries themselves.
pkg_check_modules(HS_ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
pkg_check_modules(HS_ZLIB REQUIRED IMPORTED_TARGET GLOBAL zlib)
target_link_libraries(hotshell PRIVATE PkgConfig::HS_ZSTD PkgConfig::HS_ZLIB)
