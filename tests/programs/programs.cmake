# The program suites link the program's libraries ahead of what the general
# rule gives them, so that the runtime after them resolves their imports.
# The loop suite runs against the scriptable fake of the 28 imports instead
# of the runtime.
function(vn_program_suite target)
  if(NOT TARGET ${target})
    return()
  endif()
  cmake_parse_arguments(arg "FAKE_RUNTIME" "" "" ${ARGN})
  get_target_property(libs ${target} LINK_LIBRARIES)
  if(arg_FAKE_RUNTIME)
    list(REMOVE_ITEM libs vnrt_static)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fake_runtime.cpp)
    # Its headers still come from the runtime's tree.
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/include)
  endif()
  set_property(TARGET ${target} PROPERTY LINK_LIBRARIES linkgauge_logic gen_support ${libs})
endfunction()

vn_program_suite(programs_support_test)
vn_program_suite(programs_linkgauge_drawing_test)
vn_program_suite(programs_linkgauge_loop_test FAKE_RUNTIME)

# The suites of the built program need it built.
foreach(suite programs_linkgauge_imports_test programs_linkgauge_run_test)
  if(TARGET ${suite})
    add_dependencies(${suite} linkgauge)
  endif()
endforeach()
