# Libraries of the engine services (HTTP, JSON, PNG, audio decoding, protocol buffers, digests).
pkg_check_modules(HS_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(HS_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(HS_SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(HS_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(HS_PROTOBUF REQUIRED IMPORTED_TARGET GLOBAL protobuf)
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(hotshell_engine
  PUBLIC nlohmann_json::nlohmann_json PkgConfig::HS_PROTOBUF
  PRIVATE PkgConfig::HS_CURL PkgConfig::HS_PNG PkgConfig::HS_SNDFILE PkgConfig::HS_CRYPTO)
