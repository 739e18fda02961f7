# Helpers shared by the build files.

# vn_shared_library(target EXPORTS manifest SOURCES ... )
# A shared library whose dynamic symbol table holds exactly the names that the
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
  # Fuzz builds leave the sanitizer runtime to the fuzz program (clang links it
  # into executables only), so a library cannot resolve everything itself.
  set(no_undefined -Wl,--no-undefined)
  if(VN_FUZZ)
    set(no_undefined "")
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${out} -Wl,-Bsymbolic ${no_undefined} -Wl,-z,now)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${out})
endfunction()
