# permessage-deflate loads zlib from the runtime's directory: the build
# places a link there to the system's copy.
find_file(VN_SYSTEM_LIBZ1 libz.so.1 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib
          NO_DEFAULT_PATH)
if(VN_SYSTEM_LIBZ1)
  file(MAKE_DIRECTORY ${VN_BIN_DIR})
  file(CREATE_LINK ${VN_SYSTEM_LIBZ1} ${VN_BIN_DIR}/libz.so.1 SYMBOLIC)
else()
  message(WARNING "libz.so.1 not found: WebSocket compression will report zlib as missing")
endif()
# The fuzz programs run from a directory of their own.
if(VN_SYSTEM_LIBZ1 AND VN_FUZZ)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  file(CREATE_LINK ${VN_SYSTEM_LIBZ1} ${CMAKE_BINARY_DIR}/fuzz/libz.so.1 SYMBOLIC)
endif()
