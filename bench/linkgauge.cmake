# The link gauge benchmark runs the built program, with a probe preloaded that
# reports its first present.
if(TARGET linkgauge_bench)
  add_library(linkgauge_present_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/linkgauge_present_probe.c)
  target_link_libraries(linkgauge_present_probe PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(linkgauge_present_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(linkgauge_bench linkgauge linkgauge_present_probe)
  target_compile_definitions(linkgauge_bench PRIVATE
    VN_LINKGAUGE="$<TARGET_FILE:linkgauge>"
    VN_PRESENT_PROBE="$<TARGET_FILE:linkgauge_present_probe>")
endif()
