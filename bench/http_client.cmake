# The HTTP client benchmark: nghttpd over TLS as the server, h2load as the
# anchor, the certificate fixture of the tests, and both libcurls.
if(TARGET http_client_bench)
  target_sources(http_client_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pki.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/child.cpp)
  target_include_directories(http_client_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(http_client_bench PRIVATE VN_BIN_DIR="${VN_BIN_DIR}" VN_HELPER_DIR="" VN_SOURCE_DIR=""
    VN_TEST_DATA_DIR="" VN_SYSTEM_LIBCURL="${VN_LIBCURL_SYSTEM}")
endif()
