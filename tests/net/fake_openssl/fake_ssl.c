/* A stand-in libssl with the server's 16 entry points (never called: the
 * loading tests only look at where they come from).  FAKE_WITHOUT_SHUTDOWN
 * leaves the last one out. */
void *TLS_server_method(void) { return 0; }
void *SSL_CTX_new(void) { return 0; }
void SSL_CTX_free(void) {}
long SSL_CTX_ctrl(void) { return 0; }
int SSL_CTX_use_certificate_chain_file(void) { return 0; }
int SSL_CTX_use_PrivateKey_file(void) { return 0; }
int SSL_CTX_check_private_key(void) { return 0; }
void SSL_CTX_set_default_passwd_cb(void) {}
int SSL_CTX_set_cipher_list(void) { return 0; }
void *SSL_new(void) { return 0; }
void SSL_free(void) {}
int SSL_set_fd(void) { return 0; }
int SSL_accept(void) { return 0; }
int SSL_read(void) { return 0; }
int SSL_write(void) { return 0; }
int SSL_get_error(void) { return 0; }
#ifndef FAKE_WITHOUT_SHUTDOWN
int SSL_shutdown(void) { return 0; }
#endif
