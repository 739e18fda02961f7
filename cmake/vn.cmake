# Helpers shared by the build files.

# vn_export_map(target manifest)
# Makes target a shared library whose dynamic symbol table holds exactly the names that the
# manifest lists and that the sources define: everything else, C++ template
# instantiations included, stays local.
function(vn_export_map target manifest)
  file(STRINGS ${manifest} names)
  set(map "{\n  global:\n")
  foreach(n IN LISTS names)
    string(APPEND map "    ${n};\n")
  endforeach()
  string(APPEND map "  local: *;\n};\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(GENERATE OUTPUT ${out} CONTENT "${map}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
  target_link_options(${target} PRIVATE -Wl,--version-script=${out} -Wl,-Bsymbolic -Wl,-z,now)
  # clang leaves the sanitizer runtime to the executable, so a fuzz build's
  # libraries have undefined sanitizer symbols by design.
  if(NOT VN_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${out})
endfunction()
