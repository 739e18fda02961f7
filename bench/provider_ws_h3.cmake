# The HTTP/3 WebSocket benchmark takes the test PKI from the test build and
# loads the provider from beside itself, as the runtime does.
if(TARGET velthttp AND TARGET provider_ws_h3_bench)
  target_link_libraries(provider_ws_h3_bench PRIVATE vn_test_support)
  add_custom_command(TARGET provider_ws_h3_bench POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:velthttp> ${CMAKE_BINARY_DIR}/bench/libvelthttp.so)
  add_dependencies(provider_ws_h3_bench velthttp)
endif()
