# Stand-in OpenSSL pairs for the TLS server's loading rules, one directory
# per case (tiny libraries without a soname):
#   only4/       libcrypto.so.4 and libssl.so.4
#   incomplete/  a .so.3 pair whose libssl lacks SSL_shutdown, then a whole .so.4 pair
#   none/        nothing
set(vn_fake_openssl_dir ${CMAKE_BINARY_DIR}/tests/fake_openssl)
file(MAKE_DIRECTORY ${vn_fake_openssl_dir}/none)
set(vn_fake_openssl_targets "")
function(vn_fake_openssl target dir source name suffix)
  add_library(${target} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_openssl/${source})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} SUFFIX ${suffix} NO_SONAME ON
    LIBRARY_OUTPUT_DIRECTORY ${vn_fake_openssl_dir}/${dir})
  target_compile_options(${target} PRIVATE -fvisibility=default)
  set(vn_fake_openssl_targets ${vn_fake_openssl_targets} ${target} PARENT_SCOPE)
endfunction()
vn_fake_openssl(vn_fake_crypto_only4 only4 fake_crypto.c crypto .so.4)
vn_fake_openssl(vn_fake_ssl_only4 only4 fake_ssl.c ssl .so.4)
vn_fake_openssl(vn_fake_crypto_incomplete3 incomplete fake_crypto.c crypto .so.3)
vn_fake_openssl(vn_fake_ssl_incomplete3 incomplete fake_ssl.c ssl .so.3)
target_compile_definitions(vn_fake_ssl_incomplete3 PRIVATE FAKE_WITHOUT_SHUTDOWN)
vn_fake_openssl(vn_fake_crypto_incomplete4 incomplete fake_crypto.c crypto .so.4)
vn_fake_openssl(vn_fake_ssl_incomplete4 incomplete fake_ssl.c ssl .so.4)
if(TARGET net_tls_server_test)
  add_dependencies(net_tls_server_test ${vn_fake_openssl_targets})
  target_compile_definitions(net_tls_server_test PRIVATE VN_FAKE_OPENSSL_DIR="${vn_fake_openssl_dir}")
endif()
