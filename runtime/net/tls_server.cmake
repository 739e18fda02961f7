# The TLS server loads libcrypto and libssl from the runtime's directory:
# the build places links there to the system's pair, so the copies the TLS
# client opened by soname are the same files (one inode, loaded once).
find_file(VN_SYSTEM_LIBCRYPTO3 libcrypto.so.3 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib NO_DEFAULT_PATH)
find_file(VN_SYSTEM_LIBSSL3 libssl.so.3 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib NO_DEFAULT_PATH)
if(VN_SYSTEM_LIBCRYPTO3 AND VN_SYSTEM_LIBSSL3)
  file(MAKE_DIRECTORY ${VN_BIN_DIR})
  file(CREATE_LINK ${VN_SYSTEM_LIBCRYPTO3} ${VN_BIN_DIR}/libcrypto.so.3 SYMBOLIC)
  file(CREATE_LINK ${VN_SYSTEM_LIBSSL3} ${VN_BIN_DIR}/libssl.so.3 SYMBOLIC)
else()
  message(WARNING "libssl.so.3 not found: the TLS server will report OpenSSL as missing")
endif()
