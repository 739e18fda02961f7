# The fake GPU backend: built as libvlgpu.so beside the test programs, where
# the runtime looks for the backend (the running program's directory).
# Never installed.  The tensor suites link it too, to reach its control
# interface; the runtime's own dlopen then finds the same loaded copy.
# Initial-exec TLS: GCC 12 can clobber a call argument held in RDI across
# __tls_get_addr inside an ms_abi function.
add_library(vlgpu_fake SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_vlgpu/fake_vlgpu.cpp)
set_target_properties(vlgpu_fake PROPERTIES OUTPUT_NAME vlgpu
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_options(vlgpu_fake PRIVATE -fvisibility=hidden -ftls-model=initial-exec)
file(GLOB tensor_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src IN LISTS tensor_tests)
  get_filename_component(stem ${src} NAME_WE)
  if(TARGET tensor_${stem})
    target_link_libraries(tensor_${stem} PRIVATE vlgpu_fake)
    target_include_directories(tensor_${stem} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    set_property(TARGET tensor_${stem} APPEND PROPERTY BUILD_RPATH ${CMAKE_BINARY_DIR}/tests)
  endif()
endforeach()
