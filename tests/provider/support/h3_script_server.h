// A scripted HTTP/3 server for the provider's tests.  It accepts one QUIC
// connection of the provider's own layer with the test certificates and
// writes what a test scripts as raw bytes: hand-made control streams,
// streams of reserved types, a bidirectional stream of its own, and replies
// in HEADERS frames of QPACK literals.  So a client's handling of a server
// that breaks the rules can be tried, which no well-behaved server allows.
// It runs on a thread of its own; tests wait for what it has seen.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct vq_conn;
struct vq_server;
struct vq_stream;
struct gnutls_certificate_credentials_st;
struct nghttp3_qpack_decoder;

namespace h3script {

using Bytes = std::vector<uint8_t>;
using Settings = std::vector<std::pair<uint64_t, uint64_t>>;  // identifier, value; repeats allowed

constexpr uint64_t kDataFrame = 0x00;
constexpr uint64_t kHeadersFrame = 0x01;
constexpr uint64_t kSettingsFrame = 0x04;
constexpr uint64_t kGoawayFrame = 0x07;
constexpr uint64_t kControlStream = 0x00;
constexpr uint64_t kEncoderStream = 0x02;
constexpr uint64_t kDecoderStream = 0x03;
constexpr uint64_t kEnableConnectProtocol = 0x08;
constexpr uint64_t kStreamCreationError = 0x103;

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};

inline void PrintTo(const Field& f, std::ostream* out) { *out << f.name << ": " << f.value; }

// ---- Wire pieces --------------------------------------------------------------

// A QUIC variable-length integer in its shortest form.
Bytes varint(uint64_t value);
// Pieces joined in order.
Bytes join(std::initializer_list<Bytes> pieces);
// One HTTP/3 frame: type, payload length, payload.
Bytes frame(uint64_t type, const Bytes& payload);
Bytes settings(const Settings& pairs);
// A QPACK field section of literal field lines with literal names: it
// refers to no table and uses no Huffman code.
Bytes field_section(const std::vector<Field>& fields);
Bytes headers(const std::vector<Field>& fields);
Bytes data(const std::string& payload);
// A field section decoded by nghttp3's QPACK decoder with no dynamic
// table; false when it does not decode whole.
bool decode_fields(const Bytes& section, std::vector<Field>* fields);

// ---- The script ------------------------------------------------------------------

// Bytes written on one stream.
struct Piece {
  Bytes bytes;
  // One byte per packet, each once the peer has acknowledged the one
  // before, so that the peer's reader meets the bytes one at a time.
  bool bytewise = false;
};

// A control stream carrying one SETTINGS frame.
Piece control(const Settings& pairs = {{kEnableConnectProtocol, 1}}, bool bytewise = false);

struct Script {
  // Unidirectional streams opened once the handshake is done, in order;
  // each piece begins with the stream type.
  std::vector<Piece> uni = {control()};
  // When not empty: a bidirectional stream of the server's own, carrying these bytes.
  Bytes bidi;
  // Written in order on the client's first request stream once its
  // HEADERS frame has arrived and the streams above were acknowledged (or
  // stopped by the client).
  std::vector<Piece> reply;
  bool reply_ends = false;  // the reply ends the stream
};

enum class Event {
  request,  // the request's HEADERS frame arrived
  written,  // everything scripted was written and acknowledged
  closed,   // the connection is closed
};

class Server {
 public:
  // Listens on a free loopback port and serves the first connection.
  explicit Server(Script script);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // Waits until the event happened: false when the connection closed first.
  // The bound only keeps a broken test from hanging.
  bool wait(Event event);
  // The request's fields; empty until its HEADERS frame arrived.
  std::vector<Field> request() const;
  // The close's error code and whether it is an application code (HTTP/3).
  bool closed(uint64_t* code, bool* application) const;
  // Waits until a scripted unidirectional stream (by its place in the
  // script), which the server never ends, is given up by the client, and
  // gives the error code it closed with: false when the connection closed
  // first.
  bool dropped(size_t uni, uint64_t* code);
  // What the server could not do as scripted; empty when all went to plan.
  std::string fault() const;

 private:
  struct Writer {
    vq_stream* stream;
    std::vector<Piece> pieces;
    bool ends;
    size_t piece = 0;
    size_t at = 0;
    bool concluded = false;
    int uni = -1;  // the place in the script's unidirectional streams
  };

  void run();
  void turn();
  void start();
  void read_request();
  void drain_others();
  bool advance(Writer& w);
  static bool finished(const Writer& w);
  bool reply_due() const;
  void note_fault(const std::string& what);
  void note_dropped();
  bool happened(Event event) const;

  Script script_;
  int port_ = 0;
  int64_t socket_ = -1;
  int64_t wake_ = -1;
  gnutls_certificate_credentials_st* credentials_ = nullptr;
  vq_server* server_ = nullptr;
  std::thread thread_;

  // The server thread's own.
  vq_conn* conn_ = nullptr;
  bool started_ = false;
  vq_stream* request_stream_ = nullptr;
  bool headers_seen_ = false;
  bool replying_ = false;
  Bytes request_bytes_;
  std::vector<vq_stream*> others_;
  std::vector<Writer> writers_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool requested_ = false;
  bool written_ = false;
  bool closed_ = false;
  uint64_t close_code_ = 0;
  bool close_application_ = false;
  std::vector<Field> fields_;
  std::vector<std::optional<uint64_t>> dropped_;  // by place in the script
  std::string fault_;
};

}  // namespace h3script
