// The plain download: one GET over our own HTTP/1.1 client, with the
// defaults a Windows program gets from WinHTTP (connect 60 s, each send and
// receive 30 s, up to 10 redirects, never from https to http, no proxy).
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include "core/core.h"
#include "net/net.h"
#include "platform/fs.h"

namespace {

constexpr int64_t kConnectTimeoutMs = 60000;
constexpr int64_t kIoTimeoutMs = 30000;
constexpr int kRedirectMax = 10;
constexpr int64_t kHeadCap = kHttp1HeadTextMax + 1;
constexpr int64_t kBodyChunk = 65536;

struct scheme_rule {
  const char* prefix;
  bool https;
  int64_t default_port;
};

const scheme_rule kSchemes[] = {{"http://", false, 80}, {"https://", true, 443}};

// Redirect statuses; each is followed with a GET.
const int32_t kRedirects[] = {301, 302, 303, 307, 308};

bool prefix_nocase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// host[:port] or [v6][:port], userinfo already removed.
bool parse_authority(const char* p, size_t len, int64_t default_port, vn_download_url* out) {
  const char* end = p + len;
  const char* host = p;
  const char* host_end;
  if (len > 0 && *p == '[') {
    host = p + 1;
    host_end = static_cast<const char*>(memchr(host, ']', static_cast<size_t>(end - host)));
    if (host_end == nullptr) return false;
    p = host_end + 1;
  } else {
    host_end = static_cast<const char*>(memchr(p, ':', len));
    if (host_end == nullptr) host_end = end;
    p = host_end;
  }
  size_t host_len = static_cast<size_t>(host_end - host);
  if (host_len == 0 || host_len >= sizeof(out->host)) return false;
  for (const char* c = host; c < host_end; c++)
    if (*c < 0x21 || *c > 0x7E || *c == '[' || *c == ']' || *c == '/') return false;
  memcpy(out->host, host, host_len);
  out->host[host_len] = '\0';
  out->port = default_port;
  if (p == end) return true;
  if (*p != ':' || ++p == end) return false;
  int64_t port = 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return false;
    port = port * 10 + (*p - '0');
    if (port > 65535) return false;
  }
  if (port < 1) return false;
  out->port = port;
  return true;
}

// Path and query with bytes outside 0x21..0x7E percent-encoded, "/" for
// an empty path.
char* encode_target(const char* p, size_t len) {
  auto* t = static_cast<char*>(malloc(len * 3 + 2));
  if (t == nullptr) return nullptr;
  char* o = t;
  if (len == 0 || *p != '/') *o++ = '/';
  for (size_t i = 0; i < len; i++) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x21 && c <= 0x7E) {
      *o++ = static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      *o++ = '%';
      *o++ = kHex[c >> 4];
      *o++ = kHex[c & 15];
    }
  }
  *o = '\0';
  return t;
}

// The Location field's value, NUL-terminated at out (cap bytes), or false.
bool find_location(const char* head, char* out, size_t cap) {
  const char* line = strstr(head, "\r\n");
  while (line != nullptr && line[2] != '\r') {
    line += 2;
    const char* eol = strstr(line, "\r\n");
    if (eol == nullptr) return false;
    if (prefix_nocase(line, "location:")) {
      const char* v = line + 9;
      while (v < eol && (*v == ' ' || *v == '\t')) v++;
      const char* e = eol;
      while (e > v && (e[-1] == ' ' || e[-1] == '\t')) e--;
      size_t n = static_cast<size_t>(e - v);
      if (n == 0 || n >= cap) return false;
      memcpy(out, v, n);
      out[n] = '\0';
      return true;
    }
    line = eol;
  }
  return false;
}

// Whether a reference begins with a scheme (letters, digits, "+-." after a
// letter, then ":"), as "file:" or "mailto:" do.
bool has_scheme(const char* ref) {
  if (!isalpha(static_cast<unsigned char>(ref[0]))) return false;
  const char* p = ref + 1;
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') p++;
  return *p == ':';
}

// The redirect target as an absolute URL: absolute URLs stay, "//host..."
// takes the scheme, "/path" the scheme and authority, anything else is
// relative to the current path's directory.  Null for another scheme than
// http and https: such a redirect is not followed.
char* resolve_location(const vn_download_url* base, const char* location) {
  for (const scheme_rule& s : kSchemes)
    if (prefix_nocase(location, s.prefix)) return strdup(location);
  if (has_scheme(location)) return nullptr;
  const char* scheme = base->https ? "https:" : "http:";
  size_t n = strlen(location) + strlen(base->target) + sizeof(base->host) + 32;
  auto* url = static_cast<char*>(malloc(n));
  if (url == nullptr) return nullptr;
  if (location[0] == '/' && location[1] == '/') {
    snprintf(url, n, "%s%s", scheme, location);
    return url;
  }
  bool v6 = strchr(base->host, ':') != nullptr;
  int len = snprintf(url, n, "%s//%s%s%s:%lld", scheme, v6 ? "[" : "", base->host, v6 ? "]" : "",
                     static_cast<long long>(base->port));
  if (location[0] == '/') {
    snprintf(url + len, n - static_cast<size_t>(len), "%s", location);
  } else {
    const char* q = strchr(base->target, '?');
    size_t path_len = q ? static_cast<size_t>(q - base->target) : strlen(base->target);
    const char* slash = base->target;
    for (size_t i = 0; i < path_len; i++)
      if (base->target[i] == '/') slash = base->target + i;
    snprintf(url + len, n - static_cast<size_t>(len), "%.*s/%s", static_cast<int>(slash - base->target), base->target,
             location);
  }
  return url;
}

vn_http1_stream* connect_stream(const vn_download_url* u, int64_t* code) {
  *code = -4;
  if (u->https) {
    // Like WinHTTP: system trust, any version the engine allows, no pin,
    // whatever the program set with vn_tls_policy.
    vn_tls_policy policy{};
    policy.handshake_timeout_ms = kConnectTimeoutMs;
    int64_t session = vn_tls_session_handle(vn_tls_session_open(u->host, u->port, &policy));
    return session != 0 ? vn_http1_stream_over_tls(session) : nullptr;
  }
  int64_t sock = vn_net_tcp_connect_timed(u->host, u->port, kConnectTimeoutMs);
  if (sock < 0) return nullptr;
  vn_http1_stream* s = vn_http1_stream_open(sock);
  if (s == nullptr) vn_net_close_socket(sock);
  return s;
}

// Sends the GET and reads the final head into head: its status, or -6.
int64_t request(vn_http1_stream* s, const vn_download_url* u, char* head) {
  bool v6 = strchr(u->host, ':') != nullptr;
  bool default_port = u->port == (u->https ? 443 : 80);
  char* req = static_cast<char*>(malloc(strlen(u->target) + sizeof(u->host) + 128));
  if (req == nullptr) return -6;
  int len = sprintf(req, "GET %s HTTP/1.1\r\nHost: %s%s%s", u->target, v6 ? "[" : "", u->host, v6 ? "]" : "");
  if (!default_port) len += sprintf(req + len, ":%lld", static_cast<long long>(u->port));
  sprintf(req + len, "\r\nUser-Agent: VeltNative/1.0\r\nConnection: close\r\n\r\n");
  int64_t rc = vn_http1_stream_write_head(s, req, kIoTimeoutMs);
  free(req);
  if (rc == 0) rc = vn_http1_stream_finish(s, kIoTimeoutMs);
  if (rc != 0) return -6;
  vn_http1_stream_accept_http10(s);
  for (;;) {
    if (vn_http1_stream_read_head(s, head, kHeadCap, INT64_MAX, kIoTimeoutMs) < 0) return -6;
    vn_http1_framing f{};
    int32_t status = 0;
    vn_http1_parse_head(head, 0, true, &f, &status);
    if (!f.interim) return status;
  }
}

bool is_redirect(int32_t status) {
  for (int32_t r : kRedirects)
    if (status == r) return true;
  return false;
}

// Copies the body into a new file that replaces the one at path once the
// whole body is in: 0, -6 when the body ends early or a read fails, -7 when
// the file cannot be made, written or put in place.  On failure the old
// file stays as it was.
int64_t save_body(vn_http1_stream* s, const char* path) {
  vnp_replacement out;
  if (!vnp_replace_open(path, &out)) return -7;
  auto* buf = static_cast<char*>(malloc(kBodyChunk));
  int64_t rc = buf == nullptr ? -6 : 0;
  while (rc == 0) {
    int64_t n = vn_http1_stream_read(s, buf, kBodyChunk, kIoTimeoutMs);
    if (n == 0) break;
    if (n < 0)
      rc = -6;
    else if (fwrite(buf, 1, static_cast<size_t>(n), out.stream) != static_cast<size_t>(n))
      rc = -7;
  }
  free(buf);
  if (rc != 0) {
    vnp_replace_abort(&out);
    return rc;
  }
  return vnp_replace_commit(&out) == 0 ? 0 : -7;
}

}  // namespace

int64_t vn_download_url_parse(const char* url, vn_download_url* out) {
  *out = vn_download_url{};
  size_t len = strlen(url);
  if (!vn_utf8_valid(url, len)) return -1;
  const scheme_rule* scheme = nullptr;
  for (const scheme_rule& s : kSchemes)
    if (prefix_nocase(url, s.prefix)) scheme = &s;
  if (scheme == nullptr) return -2;
  const char* auth = url + strlen(scheme->prefix);
  size_t auth_len = strcspn(auth, "/?#");
  // Userinfo is never sent: everything up to the last "@".
  const char* at = nullptr;
  for (const char* c = auth; c < auth + auth_len; c++)
    if (*c == '@') at = c;
  const char* host = at ? at + 1 : auth;
  if (!parse_authority(host, static_cast<size_t>(auth + auth_len - host), scheme->default_port, out)) return -2;
  out->https = scheme->https;
  // The fragment belongs to the client: it is never sent.
  const char* rest = auth + auth_len;
  out->target = encode_target(rest, strcspn(rest, "#"));
  return out->target == nullptr ? -2 : 0;
}

char* vn_download_redirect(const vn_download_url* base, const char* head) {
  char location[4096];
  return find_location(head, location, sizeof(location)) ? resolve_location(base, location) : nullptr;
}

void vn_download_url_free(vn_download_url* u) {
  free(u->target);
  u->target = nullptr;
}

VN_API int64_t vn_http_download(const char* url, const char* path) {
  if (url == nullptr || path == nullptr) return -1;
  vn_download_url u{};
  int64_t rc = vn_download_url_parse(url, &u);
  if (rc != 0) return rc;
  auto* head = static_cast<char*>(malloc(kHeadCap));
  if (head == nullptr) {
    vn_download_url_free(&u);
    return -1;
  }
  for (int redirects = 0;; redirects++) {
    vn_http1_stream* s = connect_stream(&u, &rc);
    if (s == nullptr) break;
    int64_t status = request(s, &u, head);
    char* next = nullptr;
    if (status >= 0 && is_redirect(static_cast<int32_t>(status)) && redirects < kRedirectMax)
      next = vn_download_redirect(&u, head);
    vn_download_url n{};
    // A redirect from https to http is not followed: that answer is the result.
    if (next != nullptr && vn_download_url_parse(next, &n) == 0 && !(u.https && !n.https)) {
      free(next);
      vn_http1_stream_close(s);
      vn_download_url_free(&u);
      u = n;
      continue;
    }
    free(next);
    vn_download_url_free(&n);
    rc = status < 0 ? status : save_body(s, path);
    vn_http1_stream_close(s);
    break;
  }
  free(head);
  vn_download_url_free(&u);
  return rc;
}
