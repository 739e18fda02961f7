# The WebSocket benchmark's anchor: an echo server and client over
# libwebsockets (built only when it is installed).
find_library(VN_LWS websockets)
find_path(VN_LWS_INCLUDE libwebsockets.h)
if(VN_LWS AND VN_LWS_INCLUDE)
  add_executable(lws_echo ${CMAKE_CURRENT_SOURCE_DIR}/peers/lws_echo.c)
  target_include_directories(lws_echo PRIVATE ${VN_LWS_INCLUDE})
  target_link_libraries(lws_echo PRIVATE ${VN_LWS})
  set_target_properties(lws_echo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/peers)
  add_dependencies(ws_bench lws_echo)
  target_compile_definitions(ws_bench PRIVATE VN_LWS_ECHO="$<TARGET_FILE:lws_echo>")
endif()
# Compression loads zlib from beside the (static) benchmark program.
if(VN_SYSTEM_LIBZ1)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  file(CREATE_LINK ${VN_SYSTEM_LIBZ1} ${CMAKE_BINARY_DIR}/bench/libz.so.1 SYMBOLIC)
endif()
# WebSocket over the provider's HTTP/2: our pair against our client and
# libwebsockets' server, with the test PKI from the test build.
if(TARGET provider_ws_bench AND TARGET vn_test_support)
  target_link_libraries(provider_ws_bench PRIVATE vn_test_support)
  # The static program finds the provider in its own directory.
  if(TARGET velthttp)
    add_custom_target(provider_ws_bench_velthttp_link
      COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:velthttp> ${CMAKE_BINARY_DIR}/bench/libvelthttp.so
      DEPENDS velthttp)
    add_dependencies(provider_ws_bench provider_ws_bench_velthttp_link)
  endif()
  if(TARGET lws_echo)
    add_dependencies(provider_ws_bench lws_echo)
    target_compile_definitions(provider_ws_bench PRIVATE VN_LWS_ECHO="$<TARGET_FILE:lws_echo>")
  endif()
endif()
