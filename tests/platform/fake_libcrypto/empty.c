/* A library named like libcrypto that has none of its functions: the
 * runtime finds it first on LD_LIBRARY_PATH and must give up the digests. */
int vn_fake_libcrypto_marker(void) { return 0; }
