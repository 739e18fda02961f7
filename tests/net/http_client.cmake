# The HTTP client suites find caddy where tools/install-deps unpacked it and
# run a second time over Debian's own libcurl.
foreach(suite IN ITEMS net_http_client_test net_http_client_stream_test)
  if(TARGET ${suite})
    target_compile_definitions(${suite} PRIVATE VN_FETCH_DIR="${VN_FETCH_DIR}"
      VN_SYSTEM_LIBCURL="${VN_LIBCURL_SYSTEM}")
  endif()
endforeach()
