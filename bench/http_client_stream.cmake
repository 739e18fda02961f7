# The client stream benchmark: nghttpd and caddy (with the tests' python3
# echo backend) as servers, Debian's curl as the anchor, both libcurls.
if(TARGET http_client_stream_bench)
  target_sources(http_client_stream_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pki.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/child.cpp)
  target_include_directories(http_client_stream_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(http_client_stream_bench PRIVATE VN_BIN_DIR="${VN_BIN_DIR}" VN_HELPER_DIR=""
    VN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VN_TEST_DATA_DIR="" VN_FETCH_DIR="${VN_FETCH_DIR}"
    VN_SYSTEM_LIBCURL="${VN_LIBCURL_SYSTEM}")
endif()
