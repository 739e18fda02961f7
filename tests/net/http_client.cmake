# The HTTP client suite finds caddy where tools/install-deps unpacked it and
# runs a second time over Debian's own libcurl.
if(TARGET net_http_client_test)
  target_compile_definitions(net_http_client_test PRIVATE VN_FETCH_DIR="${VN_FETCH_DIR}"
    VN_SYSTEM_LIBCURL="${VN_LIBCURL_SYSTEM}")
endif()
