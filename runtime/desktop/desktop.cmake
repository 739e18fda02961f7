# The desktop's outside libraries (X and its extensions, fontconfig,
# FreeType, HarfBuzz, libdbus): their headers only.  They are opened by name
# at the first window call and never linked, so a console program starts
# without them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VN_DESKTOP_HEADERS REQUIRED
  x11 xext xrandr xi xfixes xdamage x11-xcb xcb-present fontconfig freetype2 harfbuzz dbus-1)
target_include_directories(vnrt_objects SYSTEM PUBLIC ${VN_DESKTOP_HEADERS_INCLUDE_DIRS})
