/* A stand-in libcurl for the loader's rules: the 19 entry points, with the
 * version, features and global-init result taken from the environment
 * (FAKE_CURL_VERSION and FAKE_CURL_FEATURES in hex, FAKE_CURL_INIT), and
 * "fake-init" written to standard error at each global init.  Transfers
 * are not made: easy_init gives none, multi_init a dummy handle.  FAKE_WITHOUT_INFO_READ leaves out the
 * last entry. */
#include <stdio.h>
#include <stdlib.h>

/* The head of libcurl's curl_version_info_data. */
struct version_info {
  int age;
  const char* version;
  unsigned int version_num;
  const char* host;
  int features;
};

static long env_hex(const char* name, long fallback) {
  const char* v = getenv(name);
  return v ? strtol(v, NULL, 16) : fallback;
}

int curl_global_init(long flags) {
  (void)flags;
  fputs("fake-init\n", stderr);
  return (int)env_hex("FAKE_CURL_INIT", 0);
}

void* curl_version_info(int age) {
  static struct version_info info;
  (void)age;
  info.version = "fake";
  info.version_num = (unsigned)env_hex("FAKE_CURL_VERSION", 0x075800);
  info.features = (int)env_hex("FAKE_CURL_FEATURES", 0x10080);
  return &info;
}

void* curl_easy_init(void) { return NULL; }
void curl_easy_cleanup(void* e) { (void)e; }
int curl_easy_setopt(void* e, int o, ...) {
  (void)e;
  (void)o;
  return 0;
}
int curl_easy_getinfo(void* e, int i, ...) {
  (void)e;
  (void)i;
  return 0;
}
int curl_easy_perform(void* e) {
  (void)e;
  return 0;
}
int curl_easy_pause(void* e, int m) {
  (void)e;
  (void)m;
  return 0;
}
void* curl_slist_append(void* l, const char* s) {
  (void)l;
  (void)s;
  return NULL;
}
void curl_slist_free_all(void* l) { (void)l; }
static char multi_handle;
void* curl_multi_init(void) { return &multi_handle; }
int curl_multi_cleanup(void* m) {
  (void)m;
  return 0;
}
int curl_multi_setopt(void* m, int o, ...) {
  (void)m;
  (void)o;
  return 0;
}
int curl_multi_add_handle(void* m, void* e) {
  (void)m;
  (void)e;
  return 0;
}
int curl_multi_remove_handle(void* m, void* e) {
  (void)m;
  (void)e;
  return 0;
}
int curl_multi_socket_action(void* m, int s, int ev, int* r) {
  (void)m;
  (void)s;
  (void)ev;
  *r = 0;
  return 0;
}
int curl_multi_perform(void* m, int* r) {
  (void)m;
  *r = 0;
  return 0;
}
int curl_multi_poll(void* m, void* x, unsigned n, int t, int* r) {
  (void)m;
  (void)x;
  (void)n;
  (void)t;
  (void)r;
  return 0;
}
#ifndef FAKE_WITHOUT_INFO_READ
void* curl_multi_info_read(void* m, int* left) {
  (void)m;
  *left = 0;
  return NULL;
}
#endif
