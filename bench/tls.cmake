# The TLS benchmark's anchors: plain libssl endpoints (the benchmark, not
# the runtime, links OpenSSL) and the certificate fixture of the tests.
find_package(OpenSSL REQUIRED)
target_link_libraries(tls_bench PRIVATE OpenSSL::SSL OpenSSL::Crypto)
target_sources(tls_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_pki.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/child.cpp)
target_include_directories(tls_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(tls_bench PRIVATE VN_BIN_DIR="${VN_BIN_DIR}" VN_HELPER_DIR="" VN_SOURCE_DIR=""
  VN_TEST_DATA_DIR="")
