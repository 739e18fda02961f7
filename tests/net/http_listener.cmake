# The listener suites: fake providers and the probe that loads a copy of the
# runtime beside one (run from a temporary directory), and the provider
# placed where a static test's own path leads the binding.
set(vn_http_fakes abi3 FAKE_ABI=3 no_close FAKE_NO_CLOSE no_input_socket FAKE_NO_INPUT_SOCKET
  no_ws_client FAKE_NO_WS_CLIENT full FAKE_FULL)
while(vn_http_fakes)
  list(POP_FRONT vn_http_fakes variant define)
  set(name vn_fake_velthttp_${variant})
  add_library(${name} SHARED ${CMAKE_CURRENT_LIST_DIR}/http_listener/fake_provider.c)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/provider/include)
  target_compile_definitions(${name} PRIVATE ${define})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VN_HELPER_DIR})
  add_dependencies(vn_test_helpers ${name})
endwhile()

add_executable(vn_helper_http_provider_probe ${CMAKE_CURRENT_LIST_DIR}/http_listener/probe.cpp)
target_include_directories(vn_helper_http_provider_probe PRIVATE ${PROJECT_SOURCE_DIR}/runtime/include)
target_link_libraries(vn_helper_http_provider_probe PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(vn_helper_http_provider_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VN_HELPER_DIR})
add_dependencies(vn_test_helpers vn_helper_http_provider_probe)

if(TARGET velthttp)
  add_custom_target(vn_tests_velthttp_link ALL
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:velthttp> ${CMAKE_BINARY_DIR}/tests/libvelthttp.so
    DEPENDS velthttp)
  add_dependencies(vn_test_helpers vn_tests_velthttp_link)
endif()
