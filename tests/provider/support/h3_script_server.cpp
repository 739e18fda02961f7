// The scripted HTTP/3 server: wire pieces written by hand, and the thread
// that plays a script on one connection of the provider's QUIC layer.
#include "provider/support/h3_script_server.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <nghttp3/nghttp3.h>

#include "quic/quic.h"
#include "support/test_pki.h"

namespace h3script {

namespace {

// A test waiting longer than this has hung; no event takes so long.
constexpr auto kWaitBound = std::chrono::seconds(60);
// Size of the stack buffer for one read; read_some() loops, so it bounds the chunk and not how
// much a stream may hold.
constexpr size_t kReadSize = 16384;

// A QPACK integer whose first byte keeps its top bits for flags and gives
// the value the low `bits`.
void prefixed(Bytes& out, uint8_t flags, int bits, uint64_t value) {
  // With 3 bits max is 7, so lengths 0 to 6 fit in the first byte beside the flags; with 7 bits 0
  // to 126 do.
  const uint64_t max = (uint64_t{1} << bits) - 1;
  if (value < max) {
    out.push_back(static_cast<uint8_t>(flags | value));
    return;
  }
  // A value equal to max must come here too, since a full prefix tells the reader that more bytes
  // follow. With 7 bits, 200 becomes 0x7f and then 200 - 127 = 73, or 0x49; 127 itself becomes
  // 0x7f 0x00.
  out.push_back(static_cast<uint8_t>(flags | max));
  for (value -= max; value >= 0x80; value >>= 7) out.push_back(static_cast<uint8_t>(0x80 | (value & 0x7f)));
  out.push_back(static_cast<uint8_t>(value));
}

void append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// A QUIC variable-length integer at bytes[at]; false while it is incomplete.
bool take_varint(const Bytes& bytes, size_t at, uint64_t* value, size_t* length) {
  if (at >= bytes.size()) return false;
  // The top two bits of the first byte give the length as a power of two: 0x7b >> 6 is 1, so two
  // bytes, and the value starts from the low six bits, 0x3b.
  const size_t n = size_t{1} << (bytes[at] >> 6);
  // The check above keeps at below the size, so this subtraction cannot wrap. On either failure
  // the outputs are left untouched.
  if (bytes.size() - at < n) return false;
  uint64_t v = bytes[at] & 0x3f;
  for (size_t i = 1; i < n; i++) v = (v << 8) | bytes[at + i];
  *value = v;
  *length = n;
  return true;
}

// Reads what the stream holds now; false once it will give no more.
bool read_some(vq_stream* s, Bytes* into) {
  uint8_t buffer[kReadSize];
  int64_t n;
  while ((n = vq_stream_read(s, buffer, sizeof buffer)) > 0) {
    if (into != nullptr) into->insert(into->end(), buffer, buffer + n);
  }
  // The loop stops on 0 or any negative result. Only -11 means that more may come later; an end
  // and an error both give false. With a null into, the bytes are read and thrown away.
  return n == -11;
}

bool bidirectional(const vq_stream* s) { return vq_stream_type(s) == (VQ_STREAM_READ | VQ_STREAM_WRITE); }

}  // namespace

// ---- Wire pieces --------------------------------------------------------------

Bytes varint(uint64_t value) {
  // The length picks the prefix at index length - 1, so only entries 0, 1, 3 and 7 of the table
  // are used. 15293 is 0x3bbd: it takes two bytes, and 0x40 on the first gives 0x7b 0xbd. The
  // value must be below 2^62, because the prefix takes the top two bits of the longest form.
  int length = value < (1u << 6) ? 1 : value < (1u << 14) ? 2 : value < (1u << 30) ? 4 : 8;
  const uint8_t prefix[] = {0, 0x40, 0, 0x80, 0, 0, 0, 0xc0};
  Bytes out(static_cast<size_t>(length));
  for (int i = length - 1; i >= 0; i--, value >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
  out[0] |= prefix[length - 1];
  return out;
}

Bytes join(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes frame(uint64_t type, const Bytes& payload) { return join({varint(type), varint(payload.size()), payload}); }

Bytes settings(const Settings& pairs) {
  Bytes payload;
  // Pairs go out in the order given and repeats are kept, so a test can script a SETTINGS frame
  // that breaks the rules.
  for (const auto& [id, value] : pairs) payload = join({payload, varint(id), varint(value)});
  return frame(kSettingsFrame, payload);
}

Bytes field_section(const std::vector<Field>& fields) {
  // Required insert count 0 and delta base 0: nothing refers to a table.
  Bytes out = {0x00, 0x00};
  for (const Field& f : fields) {
    prefixed(out, 0x20, 3, f.name.size());  // literal field line with a literal name
    append(out, f.name);
    // The zero flag bit says that the value is not Huffman coded, so the length counts the raw
    // bytes that follow.
    prefixed(out, 0x00, 7, f.value.size());
    append(out, f.value);
  }
  return out;
}

Bytes headers(const std::vector<Field>& fields) { return frame(kHeadersFrame, field_section(fields)); }

Bytes data(const std::string& payload) { return frame(kDataFrame, Bytes(payload.begin(), payload.end())); }

// Fields are appended to the caller's vector as they are decoded, so a section that fails halfway
// leaves its earlier fields there along with the false result.
bool decode_fields(const Bytes& section, std::vector<Field>* fields) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  nghttp3_qpack_decoder* decoder = nullptr;
  nghttp3_qpack_stream_context* context = nullptr;
  bool whole = false;
  // Both zeros matter: no dynamic table capacity and no blocked streams, so a section that refers
  // to a dynamic table entry cannot decode.
  if (nghttp3_qpack_decoder_new(&decoder, 0, 0, mem) == 0 && nghttp3_qpack_stream_context_new(&context, 0, mem) == 0) {
    for (size_t at = 0;;) {
      nghttp3_qpack_nv nv;
      uint8_t flags = 0;
      // The last argument tells the decoder that the section ends with these bytes, so a cut field
      // line is an error and not a wait for more.
      const nghttp3_ssize n = nghttp3_qpack_decoder_read_request(decoder, context, &nv, &flags, section.data() + at,
                                                                 section.size() - at, 1);
      if (n < 0) break;
      at += static_cast<size_t>(n);
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
        const nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
        const nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
        fields->push_back({std::string(reinterpret_cast<const char*>(name.base), name.len),
                           std::string(reinterpret_cast<const char*>(value.base), value.len)});
        // An emitted field comes with a reference to each buffer, which the caller must give back;
        // the strings were copied out just above.
        nghttp3_rcbuf_decref(nv.name);
        nghttp3_rcbuf_decref(nv.value);
      }
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
        whole = at == section.size();
        break;
      }
      // A call may consume nothing and still emit a field, so only a call that does neither ends
      // the loop; without this it would spin.
      if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) break;  // blocked on a table it does not have
    }
  }
  // Either pointer may still be null when its creation failed; nghttp3's delete functions accept
  // that.
  nghttp3_qpack_stream_context_del(context);
  nghttp3_qpack_decoder_del(decoder);
  return whole;
}

Piece control(const Settings& pairs, bool bytewise) {
  return {join({varint(kControlStream), settings(pairs)}), bytewise};
}

// ---- The server ------------------------------------------------------------------

Server::Server(Script script) : script_(std::move(script)), dropped_(script_.uni.size()) {
  // Each early return below leaves port_ at 0, which is how ok() reports failure. dropped_ is
  // sized from script_, not from the moved parameter, and so relies on script_ being declared
  // before it.
  const auto& pki = vn_test::test_pki();
  vh_address a;
  if (!pki.ok || vh_resolve("127.0.0.1", "0", &a, 1) != 1) return;
  socket_ = vh_bind(&a, VH_SOCK_UDP);
  wake_ = vh_notification();
  vh_address bound;
  if (socket_ < 0 || wake_ < 0 || !vh_local_address(socket_, &bound)) return;
  credentials_ = vq_credentials(pki.chain.c_str(), pki.key.c_str());
  server_ = credentials_ != nullptr ? vq_server_new(socket_, credentials_) : nullptr;
  if (server_ == nullptr) return;
  // The thread starts last because run() uses the sockets and the server at once. port_ is set
  // after that, which is fine as the thread does not read it.
  thread_ = std::thread([this] { run(); });
  port_ = vh_address_port(&bound);
}

Server::~Server() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // When the constructor returned early there is no thread to stop. Otherwise the signal is
  // needed, since run() may be in a poll without a timeout and would not look at stop_.
  if (thread_.joinable()) {
    vh_signal(wake_);
    thread_.join();
  }
  // Only after the join may these go, as the thread uses them without a lock. The connection goes
  // before its server, and the server before its credentials and socket.
  vq_conn_free(conn_);
  vq_server_free(server_);
  vq_credentials_free(credentials_);
  vh_close_socket(socket_);
  vh_close_socket(wake_);
}

// Callers hold mutex_, which guards the three flags read here.
bool Server::happened(Event event) const {
  switch (event) {
    case Event::request: return requested_;
    case Event::written: return written_;
    case Event::closed: return closed_;
  }
  return false;
}

bool Server::wait(Event event) {
  std::unique_lock lock(mutex_);
  // A close ends every wait, since nothing more can happen after it. The event is then looked at
  // again, so one that came before the close, or with it, still counts; running into the bound
  // gives false.
  changed_.wait_for(lock, kWaitBound, [&] { return happened(event) || closed_; });
  return happened(event);
}

std::vector<Field> Server::request() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

bool Server::closed(uint64_t* code, bool* application) const {
  std::lock_guard lock(mutex_);
  *code = close_code_;
  *application = close_application_;
  return closed_;
}

bool Server::dropped(size_t uni, uint64_t* code) {
  // The size is fixed in the constructor, so it can be read without the lock.
  if (uni >= dropped_.size()) return false;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kWaitBound, [&] { return dropped_[uni].has_value() || closed_; });
  if (!dropped_[uni]) return false;
  *code = *dropped_[uni];
  return true;
}

std::string Server::fault() const {
  std::lock_guard lock(mutex_);
  return fault_;
}

// Takes mutex_ itself, so it must not be called with the lock held; read_request() calls it before
// locking.
void Server::note_fault(const std::string& what) {
  std::lock_guard lock(mutex_);
  fault_ += fault_.empty() ? what : "; " + what;
}

void Server::note_dropped() {
  std::lock_guard lock(mutex_);
  for (const Writer& w : writers_) {
    // Streams that are not from script_.uni have uni at -1 and are passed over. A stream that
    // closed without a code leaves its entry empty, so dropped() goes on waiting for it until the
    // connection closes.
    if (w.uni >= 0 && w.stream->closed && w.stream->close_coded)
      dropped_[static_cast<size_t>(w.uni)] = w.stream->close_code;
  }
}

void Server::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    // One connection: any other is refused.
    vq_server_process(server_, conn_ == nullptr ? 1 : 0);
    // Tried on each round until a connection has come; conn_ then stays set to the end, even after
    // it closed, so no second one is taken.
    if (conn_ == nullptr) conn_ = vq_server_accept(server_);
    uint64_t code = 0;
    bool application = false;
    bool closed = false;
    bool written = false;
    if (conn_ != nullptr) {
      // This work is done outside the lock below, because turn() and note_dropped() lock mutex_
      // themselves and it is not recursive.
      turn();
      vq_conn_process(conn_);
      note_dropped();
      closed = vq_conn_close_info(conn_, &code, &application);
      // started_ is needed: before start() there are no writers, and all_of over none is true. A
      // due reply must have been queued as well, or written would be reported between the first
      // streams and the reply.
      written = started_ && (replying_ || !reply_due()) && std::all_of(writers_.begin(), writers_.end(), finished);
    }
    {
      std::lock_guard lock(mutex_);
      // Once set it stays set, and below only the first close is recorded, so a waiter that comes
      // late still sees both.
      written_ = written_ || written;
      if (closed && !closed_) {
        closed_ = true;
        close_code_ = code;
        close_application_ = application;
      }
    }
    changed_.notify_all();
    // POLLOUT is asked for only while there is something to send; a socket that is writable would
    // otherwise end each poll at once. The second entry is the destructor's signal.
    pollfd p[2] = {
        {static_cast<int>(socket_), static_cast<short>(POLLIN | (vq_server_wants_write(server_) ? POLLOUT : 0)), 0},
        {static_cast<int>(wake_), POLLIN, 0}};
    // Without a live connection no timer is running, so -1 sleeps until a packet or the wake
    // signal.
    const int64_t timeout = conn_ != nullptr && !closed ? vq_conn_timeout_ms(conn_) : -1;
    poll(p, 2, timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout));
    if (p[1].revents & POLLIN) vh_drain(wake_);
  }
}

void Server::turn() {
  if (!started_ && vq_conn_handshake_done(conn_)) start();
  if (!started_) return;
  // The first bidirectional stream is the request. Any later one goes with the unidirectional
  // streams, to be read and ignored.
  while (vq_stream* s = vq_stream_accept(conn_)) {
    if (bidirectional(s) && request_stream_ == nullptr)
      request_stream_ = s;
    else
      others_.push_back(s);
  }
  read_request();
  drain_others();
  const auto step = [this](Writer& w) {
    // A writer that failed is marked as having nothing left, so the fault is noted once and
    // finished() does not hold back the reply because of it.
    if (advance(w)) return;
    note_fault("a scripted stream refused its bytes");
    w.piece = w.pieces.size();
    w.concluded = w.ends;
  };
  for (Writer& w : writers_) step(w);
  // The reply follows what came before it, so that a client sees the
  // streams in the scripted order.  It is looked at after the writers'
  // step: the acknowledgement of a last byte may be the last packet the
  // client sends before it waits for the reply.
  if (headers_seen_ && !replying_ && reply_due() && std::all_of(writers_.begin(), writers_.end(), finished)) {
    // push_back may move the writers, so this stands outside the loop over them and the new one is
    // stepped through back().
    writers_.push_back({request_stream_, script_.reply, script_.reply_ends});
    replying_ = true;
    step(writers_.back());
  }
}

void Server::start() {
  started_ = true;
  for (size_t i = 0; i < script_.uni.size(); i++) {
    vq_stream* s = vq_stream_open(conn_, true);
    if (s == nullptr) {
      note_fault("the client allows no further unidirectional stream");
      continue;
    }
    writers_.push_back({s, {script_.uni[i]}, false});
    // The script's index is kept because a stream that could not be opened is skipped, after which
    // places in writers_ and in the script differ.
    writers_.back().uni = static_cast<int>(i);
  }
  if (!script_.bidi.empty()) {
    vq_stream* s = vq_stream_open(conn_, false);
    if (s == nullptr)
      note_fault("the client allows no bidirectional stream of the server's");
    else
      writers_.push_back({s, {Piece{script_.bidi}}, false});
  }
}

void Server::read_request() {
  if (request_stream_ == nullptr) return;
  if (headers_seen_) {
    read_some(request_stream_, nullptr);
    return;
  }
  read_some(request_stream_, &request_bytes_);
  // Frames before the HEADERS frame (reserved types) are skipped.
  for (;;) {
    uint64_t type = 0, length = 0;
    size_t type_bytes = 0, length_bytes = 0;
    // Nothing is erased until a whole frame is there, so a partial one stays in request_bytes_ for
    // a later turn.
    if (!take_varint(request_bytes_, 0, &type, &type_bytes) ||
        !take_varint(request_bytes_, type_bytes, &length, &length_bytes))
      return;
    const size_t head = type_bytes + length_bytes;
    if (request_bytes_.size() - head < length) return;
    const Bytes payload(request_bytes_.begin() + static_cast<ptrdiff_t>(head),
                        request_bytes_.begin() + static_cast<ptrdiff_t>(head + length));
    request_bytes_.erase(request_bytes_.begin(), request_bytes_.begin() + static_cast<ptrdiff_t>(head + length));
    if (type != kHeadersFrame) continue;
    headers_seen_ = true;
    std::vector<Field> fields;
    // A section that does not decode still counts as a request: the fault is noted, and the fields
    // decoded so far are published.
    if (!decode_fields(payload, &fields)) note_fault("the request's fields do not decode");
    std::lock_guard lock(mutex_);
    fields_ = std::move(fields);
    requested_ = true;
    return;
  }
}

void Server::drain_others() {
  // The client's control and QPACK streams: read so that their credit
  // comes back, and otherwise ignored.
  std::erase_if(others_, [](vq_stream* s) { return !read_some(s, nullptr); });
}

// A reply with no bytes is still due when it must end the stream. With neither, no reply is queued
// and written does not wait for one.
bool Server::reply_due() const { return !script_.reply.empty() || script_.reply_ends; }

// Every byte written, the end sent when scripted, and all acknowledged, or
// the stream given up by the peer (a client stops a stream it drops).
bool Server::finished(const Writer& w) {
  const vq_stream* s = w.stream;
  return w.piece == w.pieces.size() && w.concluded == w.ends &&
         (s->acked == s->written || s->closed || s->stop_received);
}

bool Server::advance(Writer& w) {
  while (w.piece < w.pieces.size()) {
    const Piece& p = w.pieces[w.piece];
    // This also steps over a piece with no bytes, before anything is written for it.
    if (w.at == p.bytes.size()) {
      w.piece++;
      w.at = 0;
      continue;
    }
    if (p.bytewise && w.stream->acked < w.stream->written) return true;  // the byte before is on its way
    const size_t want = p.bytewise ? 1 : p.bytes.size() - w.at;
    const int64_t n = vq_stream_write(w.stream, p.bytes.data() + w.at, want);
    // The stream takes nothing now; piece and at keep the place, and the next turn goes on from
    // there. A write may also take fewer bytes than asked, so at moves by n.
    if (n == -11) return true;
    if (n < 0) return false;
    w.at += static_cast<size_t>(n);
    if (p.bytewise) return true;  // this byte goes out alone
  }
  // Reached only when all pieces are handed over, or at once when there are none. concluded keeps
  // later turns from ending the stream twice.
  if (w.ends && !w.concluded) {
    if (vq_stream_conclude(w.stream) != 0) return false;
    w.concluded = true;
  }
  return true;
}

}  // namespace h3script
