/* A stand-in libcrypto with the one entry point the server takes from it. */
void ERR_clear_error(void) {}
