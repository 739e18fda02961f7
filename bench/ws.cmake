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
