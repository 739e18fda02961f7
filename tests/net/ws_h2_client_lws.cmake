# libwebsockets' echo server (the WebSocket benchmarks' peer) for the
# HTTP/2 client suite, when libwebsockets is installed.
find_library(VN_LWS websockets)
find_path(VN_LWS_INCLUDE libwebsockets.h)
if(VN_LWS AND VN_LWS_INCLUDE AND TARGET net_ws_h2_client_lws_test)
  add_executable(vn_helper_lws_echo ${PROJECT_SOURCE_DIR}/bench/peers/lws_echo.c)
  target_include_directories(vn_helper_lws_echo PRIVATE ${VN_LWS_INCLUDE})
  target_link_libraries(vn_helper_lws_echo PRIVATE ${VN_LWS})
  set_target_properties(vn_helper_lws_echo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VN_HELPER_DIR})
  add_dependencies(net_ws_h2_client_lws_test vn_helper_lws_echo)
  target_compile_definitions(net_ws_h2_client_lws_test PRIVATE VN_LWS_ECHO="$<TARGET_FILE:vn_helper_lws_echo>")
endif()
