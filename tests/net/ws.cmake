# Static WebSocket suites find zlib where the runtime's binding looks from
# their own path: beside the test programs.
if(VN_SYSTEM_LIBZ1)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  file(CREATE_LINK ${VN_SYSTEM_LIBZ1} ${CMAKE_BINARY_DIR}/tests/libz.so.1 SYMBOLIC)
endif()
