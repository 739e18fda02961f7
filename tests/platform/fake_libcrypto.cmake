# An empty libcrypto.so.3 in a directory of its own, for the test that runs
# a program with the real one out of reach (LD_LIBRARY_PATH comes first).
add_library(vn_fake_libcrypto SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_libcrypto/empty.c)
set_target_properties(vn_fake_libcrypto PROPERTIES OUTPUT_NAME crypto SUFFIX ".so.3"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fake_libcrypto)
if(TARGET platform_crypto_test)
  add_dependencies(platform_crypto_test vn_fake_libcrypto)
  target_compile_definitions(platform_crypto_test PRIVATE
    VN_FAKE_LIBCRYPTO_DIR="${CMAKE_BINARY_DIR}/tests/fake_libcrypto")
endif()
