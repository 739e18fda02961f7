# The HTTP/2 and HTTP/3 client loads libcurl.so.4 from the runtime's
# directory: the build links it to the HTTP/3-capable libcurl that
# tools/install-deps unpacks into the build tree (GnuTLS, ngtcp2, nghttp3),
# or, where that could not be fetched, to Debian 12's libcurl 7.88 (OpenSSL,
# HTTP/2 only).  Programs may name another with VN_LIBCURL_PATH.
# The same place tools/install-deps unpacks into: VN_FETCH_DIR from the
# environment when set, else build/fetched of the source tree.
if(NOT "$ENV{VN_FETCH_DIR}" STREQUAL "")
  set(vn_fetch_default $ENV{VN_FETCH_DIR})
else()
  set(vn_fetch_default ${PROJECT_SOURCE_DIR}/build/fetched)
endif()
set(VN_FETCH_DIR ${vn_fetch_default} CACHE PATH "Where tools/install-deps unpacks fetched packages")
find_file(VN_LIBCURL_HTTP3 libcurl-gnutls.so.4
  PATHS ${VN_FETCH_DIR}/libcurl3-gnutls/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH NO_CACHE)
find_file(VN_LIBCURL_SYSTEM libcurl.so.4 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib NO_DEFAULT_PATH)
file(MAKE_DIRECTORY ${VN_BIN_DIR})
if(VN_LIBCURL_HTTP3)
  set(vn_libcurl ${VN_LIBCURL_HTTP3})
elseif(VN_LIBCURL_SYSTEM)
  set(vn_libcurl ${VN_LIBCURL_SYSTEM})
  message(STATUS "libcurl: the HTTP/3 libcurl was not fetched; using ${VN_LIBCURL_SYSTEM} (no HTTP/3)")
endif()
if(vn_libcurl)
  file(CREATE_LINK ${vn_libcurl} ${VN_BIN_DIR}/libcurl.so.4 SYMBOLIC)
  message(STATUS "libcurl: ${VN_BIN_DIR}/libcurl.so.4 -> ${vn_libcurl}")
else()
  message(WARNING "no libcurl.so.4 found: the HTTP/2 and HTTP/3 client will report libcurl as missing")
endif()
