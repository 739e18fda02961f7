# The listener benchmark runs the listener serving program and the
# provider-level one from the test build, and the test PKI.
if(TARGET vn_helper_serve AND TARGET http_listener_bench)
  target_link_libraries(http_listener_bench PRIVATE vn_test_support)
  target_compile_definitions(http_listener_bench PRIVATE VN_SERVE="$<TARGET_FILE:vn_helper_serve>")
  add_dependencies(http_listener_bench vn_helper_serve vn_helper_http_listener_serve)
endif()
