# The provider benchmark drives the serving program, nghttpd and h2o with
# h2load; it takes the serving program and the test PKI from the test build.
if(TARGET vn_helper_serve AND TARGET provider_h2load_bench)
  target_link_libraries(provider_h2load_bench PRIVATE vn_test_support)
  target_compile_definitions(provider_h2load_bench PRIVATE VN_SERVE="$<TARGET_FILE:vn_helper_serve>")
  add_dependencies(provider_h2load_bench vn_helper_serve)
endif()

# The HTTP/3 benchmark drives the serving program and gtlsserver with gtlsclient.
if(TARGET vn_helper_serve AND TARGET provider_h3_bench)
  target_link_libraries(provider_h3_bench PRIVATE vn_test_support)
  target_compile_definitions(provider_h3_bench PRIVATE VN_SERVE="$<TARGET_FILE:vn_helper_serve>")
  add_dependencies(provider_h3_bench vn_helper_serve)
endif()

# The attack benchmark drives the serving program, nghttpd and h2o under the
# hostile python3-h2 peers of the provider tests.
if(TARGET vn_helper_serve AND TARGET provider_attack_bench)
  target_link_libraries(provider_attack_bench PRIVATE vn_test_support)
  target_compile_definitions(provider_attack_bench PRIVATE VN_SERVE="$<TARGET_FILE:vn_helper_serve>"
                                                           VN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(provider_attack_bench vn_helper_serve)
endif()
