# The UI renderer: draws the UI tree into pictures with cairo and pango, writes PNG. Static, so
# that only the programs that draw (the host, the packer's preview, tests) carry it.
pkg_check_modules(HS_PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo glib-2.0)
file(GLOB HS_RENDER_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(hotshell_render STATIC ${HS_RENDER_SOURCES})
target_link_libraries(hotshell_render PUBLIC hotshell_engine PRIVATE PkgConfig::HS_PANGOCAIRO PkgConfig::HS_PNG)
