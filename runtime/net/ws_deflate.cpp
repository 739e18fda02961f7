// permessage-deflate: zlib bound by name from the runtime's directory, the
// offer and answer rules, and per-message compression without context
// takeover (raw deflate, 32 KiB window) in both directions.
#include <cstdlib>
#include <cstring>

#include "core/context.h"
#include "net/ws.h"
#include "platform/dl.h"
#include "platform/spinlock.h"

namespace {

// Agrees on compression during the handshake, then packs and unpacks whole messages, each with a
// stream of its own. The functions of zlib are reached through g_zlib, which may be used only
// after vn_zlib_load has returned non-null; both message functions call it first. A stream takes
// one zone from a list shared by all threads and gives it back after zlib's End call. Compressing
// cuts the sync-flush marker off the result, and decompressing feeds it in again to finish the
// last block.
constexpr vnp_beside_library kZlib = {"libz.so.1", nullptr, VNP_OVERRIDE_NONE};

// zlib's stream record as its 64-bit ABI lays it out; zlib checks the size
// it is given against its own.
struct z_stream_record {
  const uint8_t* next_in;
  uint32_t avail_in;
  unsigned long total_in;
  uint8_t* next_out;
  uint32_t avail_out;
  unsigned long total_out;
  const char* msg;
  void* state;
  void* zalloc;
  void* zfree;
  void* opaque;
  int data_type;
  unsigned long adler;
  unsigned long reserved;
};

// kZBufError is not fatal in zlib: it says that the call could make no progress with the input and
// space it had.
constexpr int kZOk = 0, kZStreamEnd = 1, kZBufError = -5;
constexpr int kZSyncFlush = 2, kZDeflated = 8, kZDefaultCompression = -1;
// A negative window means raw deflate, with no zlib header or checksum; 15 is the power of two,
// 2^15 = 32768 bytes.
constexpr int kRawWindow = -15, kMemLevel = 8;
constexpr uint8_t kSyncTail[4] = {0x00, 0x00, 0xFF, 0xFF};
// Keeps the output size, slack included, within 31 bits, so it fits zlib's 32-bit avail_out.
constexpr unsigned long kBoundMax = 2147483631;
constexpr size_t kPiece = 8192;
constexpr int64_t kGrowthStart = 256;

// zlib's memory for one stream comes from a kept zone: a fresh deflater asks
// for about 270 KB, and new pages for every message cost more than the
// compression of a short one.  The calls and so the bytes stay those of a
// fresh stream per message.
constexpr size_t kZoneBytes = 288 << 10, kZoneAlign = 16;
// At most 8 * 288 KiB = 2.25 MiB stays on the list between messages.
constexpr int32_t kZonesKept = 8;

// The link is meaningful only while the zone is on the free list. In use, the first `used` bytes
// of data are handed out and the rest is free.
struct zone {
  zone* next;
  size_t used;
  alignas(kZoneAlign) uint8_t data[kZoneBytes];
};

constinit vnp_spinlock g_zones_lock{};
constinit zone* g_zones = nullptr;  // under g_zones_lock
// Also under g_zones_lock, and equal to the length of the g_zones list.
constinit int32_t g_zones_free = 0;

constinit vnp_library_once g_library{};
constinit vn_zlib_api g_zlib{};  // filled before the one-time rule reports ready

// The names with a trailing underscore are the real functions; zlib's deflateInit2 and
// inflateInit2 are macros over them and cannot be looked up by name.
#define VN_ZLIB_ENTRIES(X) \
  X(zlibVersion)           \
  X(deflateInit2_)         \
  X(deflateBound)          \
  X(deflate)               \
  X(deflateEnd)            \
  X(inflateInit2_)         \
  X(inflate)               \
  X(inflateEnd)            \
  X(inflateReset)          \
  X(inflateSyncPoint)

// Succeeds only when every entry was bound. A library that lacks one is closed again and the load
// counts as failed.
void* load_zlib(void*) {
  void* lib = vnp_beside_open(kZlib);
  if (!lib) return nullptr;
#define VN_SLOT(name) VNP_SYMBOL_SLOT(g_zlib, name)
  const vnp_symbol_slot slots[] = {VN_ZLIB_ENTRIES(VN_SLOT)};
#undef VN_SLOT
  if (vnp_library_bind_from(lib, slots)) return lib;
  vnp_library_close(lib);
  return nullptr;
}

// ---- Stream memory ----

// A zone to hand to one stream, or none (zlib then falls back to malloc).
zone* zone_take() {
  // Only the unlinking is done under the lock; malloc runs after it, so other threads do not spin
  // while memory is being found.
  vnp_spin_lock(&g_zones_lock);
  zone* z = g_zones;
  if (z) {
    g_zones = z->next;
    g_zones_free--;
  }
  vnp_spin_unlock(&g_zones_lock);
  if (!z) z = static_cast<zone*>(malloc(sizeof(zone)));
  if (z) z->used = 0;
  return z;
}

// Called once the stream's End has returned everything it took.
void zone_give(zone* z) {
  if (!z) return;
  vnp_spin_lock(&g_zones_lock);
  // Decided under the lock together with the push, so two threads cannot both take the last place.
  // Freeing waits until the lock is released.
  bool kept = g_zones_free < kZonesKept;
  if (kept) {
    z->next = g_zones;
    g_zones = z;
    g_zones_free++;
  }
  vnp_spin_unlock(&g_zones_lock);
  if (!kept) free(z);
}

// Hands out the zone front to back in steps of 16 bytes: a request for 20 takes 32. What no longer
// fits, or comes without a zone, is taken from malloc.
void* zone_alloc(void* opaque, unsigned items, unsigned size) {
  auto* z = static_cast<zone*>(opaque);
  size_t n = (static_cast<size_t>(items) * size + kZoneAlign - 1) & ~(kZoneAlign - 1);
  // Since used never exceeds kZoneBytes, the subtraction cannot wrap, whereas adding n to used
  // could.
  if (z && n <= kZoneBytes - z->used) {
    void* p = z->data + z->used;
    z->used += n;
    return p;
  }
  return malloc(n ? n : 1);
}

// The address alone tells zone memory from a malloc fallback, so one stream may mix both.
void zone_free(void* opaque, void* p) {
  auto* z = static_cast<zone*>(opaque);
  auto* b = static_cast<uint8_t*>(p);
  if (z && b >= z->data && b < z->data + kZoneBytes) return;  // the zone goes back whole
  free(p);
}

// A zero stream record drawing on a zone.
void stream_start(z_stream_record* s) {
  *s = z_stream_record{};
  s->zalloc = reinterpret_cast<void*>(&zone_alloc);
  s->zfree = reinterpret_cast<void*>(&zone_free);
  s->opaque = zone_take();
}

// ---- Negotiation ----

enum param_rule : int32_t { NO_VALUE, WINDOW_BITS_OPTIONAL, EXACTLY_15 };

// server_role_only marks a parameter that is fine in a client's offer but refused in a server's
// answer, since our own request never offers it.
struct deflate_param {
  const char* name;
  param_rule rule;
  bool server_role_only;
};
constexpr deflate_param kParams[] = {
    {"client_no_context_takeover", NO_VALUE, false},
    {"server_no_context_takeover", NO_VALUE, false},
    {"client_max_window_bits", WINDOW_BITS_OPTIONAL, true},
    {"server_max_window_bits", EXACTLY_15, false},
};
// Indices into kParams, so they must follow any change in its order.
constexpr size_t kServerNoContext = 1, kServerWindow = 3;

// vb is null when the parameter had no '=', which differs from an empty value:
// "client_max_window_bits" passes, "client_max_window_bits=" does not.
bool value_fits(param_rule rule, const char* vb, const char* ve) {
  switch (rule) {
    case NO_VALUE: return vb == nullptr;
    // Our compressor works with the full window, so a peer asking for a smaller one cannot be
    // served.
    case EXACTLY_15: return vb != nullptr && vn_ws_equals(vb, ve, "15");
    case WINDOW_BITS_OPTIONAL: {
      if (vb == nullptr) return true;
      size_t n = static_cast<size_t>(ve - vb);
      if (n < 1 || n > 2) return false;
      int v = 0;
      for (const char* p = vb; p < ve; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
      }
      return v >= 8 && v <= 15;
    }
  }
  return false;
}

// ---- Inflating ----

// Output that grows by doubling up to limit + 1 bytes.
struct growth {
  uint8_t* data;
  int64_t len, cap, limit;
  int64_t error;
};

int64_t append(growth* g, const uint8_t* p, int64_t n) {
  // The limit itself is allowed; one byte more gives -4 before any memory is grown for it.
  if (n > g->limit - g->len) return -4;
  // The extra byte is kept for the NUL that vn_ws_decompress writes. With a limit of 1000, 300
  // bytes give a capacity of 512, and 600 give 1024 cut to 1001.
  if (g->len + n + 1 > g->cap) {
    int64_t cap = g->cap ? g->cap : kGrowthStart;
    while (cap < g->len + n + 1) cap *= 2;
    if (cap > g->limit + 1) cap = g->limit + 1;
    auto* d = static_cast<uint8_t*>(realloc(g->data, static_cast<size_t>(cap)));
    if (!d) return g->error = -1;
    g->data = d;
    g->cap = cap;
  }
  memcpy(g->data + g->len, p, static_cast<size_t>(n));
  g->len += n;
  return 0;
}

// Inflates the input into the output, piece by piece: 0, -1, -3 corrupt,
// -4 past the output's limit.
int64_t inflate_into(void* stream, growth* out, const uint8_t* in, int64_t len) {
  const vn_zlib_api* z = &g_zlib;
  auto* s = static_cast<z_stream_record*>(stream);
  s->next_in = in;
  s->avail_in = static_cast<uint32_t>(len);
  uint8_t piece[kPiece];
  for (;;) {
    uint32_t in_before = s->avail_in;
    s->next_out = piece;
    s->avail_out = kPiece;
    int rc = z->inflate(s, kZSyncFlush);
    int64_t produced = static_cast<int64_t>(kPiece - s->avail_out);
    // Done before rc is looked at, because the call that reports the end of a stream may also have
    // produced output.
    int64_t r = append(out, piece, produced);
    if (r != 0) return r;
    // A final block may come before the end of the message; the rest is then read as a new stream.
    // With no input left after it, the message is refused.
    if (rc == kZStreamEnd) {
      if (s->avail_in == 0 || z->inflateReset(s) != kZOk) return -3;
      continue;
    }
    // Harmless only when the round before used up the input and exactly filled the piece: this
    // round then finds nothing more to deliver.
    if (rc == kZBufError) return in_before == 0 && produced == 0 ? 0 : -3;
    if (rc != kZOk) return -3;
    // Without progress the next round would be the same, and the loop would never end.
    if (s->avail_in == in_before && produced == 0) return -3;
    // A full piece may mean that zlib holds back more output, so only a partly filled one ends the
    // loop.
    if (s->avail_in == 0 && produced < static_cast<int64_t>(kPiece)) return 0;
  }
}

}  // namespace

const vn_zlib_api* vn_zlib_load() { return vnp_library_load_once(&g_library, load_zlib, nullptr) ? &g_zlib : nullptr; }

// Returns 0 to refuse, 1 to accept, and 2 to accept with server_max_window_bits=15 named, which
// the server's reply then repeats. "permessage-deflate; client_max_window_bits;
// server_max_window_bits=15" gives 2 for a server and 0 for a client.
int32_t vn_ws_deflate_offer(const char* begin, const char* end, vn_ws_role role) {
  const char* semi = static_cast<const char*>(memchr(begin, ';', static_cast<size_t>(end - begin)));
  const char* nb = begin;
  const char* ne = semi ? semi : end;
  vn_ws_trim(&nb, &ne);
  if (!vn_ws_equals(nb, ne, "permessage-deflate")) return 0;
  bool seen[sizeof(kParams) / sizeof(kParams[0])] = {};
  for (const char* p = semi; p != nullptr && p < end;) {
    const char* b = p + 1;
    const char* next = static_cast<const char*>(memchr(b, ';', static_cast<size_t>(end - b)));
    const char* e = next ? next : end;
    const char* eq = static_cast<const char*>(memchr(b, '=', static_cast<size_t>(e - b)));
    const char* name_end = eq ? eq : e;
    const char *vb = nullptr, *ve = nullptr;
    if (eq) {
      vb = eq + 1;
      ve = e;
      vn_ws_trim(&vb, &ve);
    }
    vn_ws_trim(&b, &name_end);
    size_t i = 0;
    while (i < sizeof(kParams) / sizeof(kParams[0]) && !vn_ws_equals(b, name_end, kParams[i].name)) i++;
    // An unknown name, a repeated one or an empty one, as after a trailing ';', refuses the whole
    // offer.
    if (i == sizeof(kParams) / sizeof(kParams[0]) || seen[i]) return 0;
    if (kParams[i].server_role_only && role != VN_WS_SERVER) return 0;
    if (!value_fits(kParams[i].rule, vb, ve)) return 0;
    seen[i] = true;
    p = next;
  }
  // Each message is inflated by a fresh stream, so a server that may refer back to earlier
  // messages cannot be read.
  if (role == VN_WS_CLIENT && !seen[kServerNoContext]) return 0;
  return seen[kServerWindow] ? 2 : 1;
}

// On true the caller owns *out and frees it; on false nothing is handed over and *out_len has no
// meaning.
bool vn_ws_compress(const uint8_t* data, int64_t len, uint8_t** out, int64_t* out_len) {
  const vn_zlib_api* z = vn_zlib_load();
  if (!z) return false;
  z_stream_record s;
  stream_start(&s);
  if (z->deflateInit2_(&s, kZDefaultCompression, kZDeflated, kRawWindow, kMemLevel, 0, z->zlibVersion(),
                       static_cast<int>(sizeof(s))) != kZOk) {
    zone_give(static_cast<zone*>(s.opaque));
    return false;
  }
  unsigned long bound = z->deflateBound(&s, static_cast<unsigned long>(len));
  uint8_t* buf = nullptr;
  bool ok = false;
  // The 16 bytes over zlib's bound leave room for the flush marker and keep avail_out above 0.
  if (bound <= kBoundMax - 16 && (buf = static_cast<uint8_t*>(malloc(bound + 16)))) {
    s.next_in = data;
    s.avail_in = static_cast<uint32_t>(len);
    s.next_out = buf;
    s.avail_out = static_cast<uint32_t>(bound + 16);
    int rc = z->deflate(&s, kZSyncFlush);
    size_t produced = bound + 16 - s.avail_out;
    // Space left over shows that the flush was completed in this one call. The marker must really
    // be there before its 4 bytes are cut from the length.
    ok = rc == kZOk && s.avail_in == 0 && s.avail_out > 0 && produced >= 4 &&
         memcmp(buf + produced - 4, kSyncTail, 4) == 0;
    *out_len = static_cast<int64_t>(produced) - 4;
  }
  // The End call must come first: it still reads the stream's state in the zone, which another
  // thread could take as soon as it is given back.
  z->deflateEnd(&s);
  zone_give(static_cast<zone*>(s.opaque));
  if (!ok) {
    free(buf);
    return false;
  }
  *out = buf;
  return true;
}

// Returns 0 with a malloc'ed buffer for the caller to free, -1 when zlib or memory fails, -3 for
// corrupt data and -4 when the message would exceed maximum bytes.
int64_t vn_ws_decompress(const uint8_t* data, int64_t len, int64_t maximum, uint8_t** out, int64_t* out_len) {
  const vn_zlib_api* z = vn_zlib_load();
  if (!z) return -1;
  z_stream_record s;
  stream_start(&s);
  if (z->inflateInit2_(&s, kRawWindow, z->zlibVersion(), static_cast<int>(sizeof(s))) != kZOk) {
    zone_give(static_cast<zone*>(s.opaque));
    return -1;
  }
  growth g{nullptr, 0, 0, maximum, 0};
  int64_t r = len == 0 ? -3 : inflate_into(&s, &g, data, len);
  // The sender cut its sync-flush marker off: the data must end right there.
  if (r == 0 && z->inflateSyncPoint(&s) != 1) r = -3;
  if (r == 0) r = inflate_into(&s, &g, kSyncTail, sizeof(kSyncTail));
  z->inflateEnd(&s);
  zone_give(static_cast<zone*>(s.opaque));
  if (r == 0 && !g.data && !(g.data = static_cast<uint8_t*>(malloc(1)))) r = -1;
  if (r != 0) {
    free(g.data);
    return r;
  }
  // The NUL is not counted in *out_len; append has always left room for it.
  g.data[g.len] = 0;
  *out = g.data;
  *out_len = g.len;
  return 0;
}
