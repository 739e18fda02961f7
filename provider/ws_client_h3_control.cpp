// The client's own reader of the server's HTTP/3 control stream.  nghttp3
// before 1.14 tells nobody what the server's SETTINGS said, yet the client
// may send extended CONNECT only once it knows; so it reads the first frame
// of the control stream itself, byte by byte, as reads of any size arrive.
#include <nghttp3/nghttp3.h>

#include "ws_client.h"

namespace {

constexpr uint64_t kControlStream = 0;
constexpr uint64_t kFirstDroppedType = 4;  // push (1) and QPACK (2, 3) go to nghttp3
constexpr uint64_t kSettingsFrame = 4;
constexpr uint64_t kEnableConnectProtocol = 8;
constexpr uint64_t kSettingsBytesMax = 65536;
constexpr int kSettingsCallbackVersion = 0x010E00;

// Adds one byte to a QUIC variable-length integer; true once it is whole.
// The top two bits of its first byte give its size: 1, 2, 4 or 8 bytes.
bool take(vh_ws_h3_reader* r, uint8_t byte) {
  if (r->missing == 0) {
    r->partial = byte & 0x3f;
    r->missing = (1u << (byte >> 6)) - 1;
  } else {
    r->partial = (r->partial << 8) | byte;
    r->missing--;
  }
  return r->missing == 0;
}

void conclude(vh_ws_h3_reader* r, int32_t* permission) {
  *permission = r->connect == 1 ? 1 : -1;
  r->state = VH_H3_WATCH_DONE;
}

// A whole integer in the reader's current state.
bool settle(vh_ws_h3_reader* r, bool own_reader, int32_t* permission) {
  const uint64_t v = r->partial;
  switch (r->state) {
    case VH_H3_STREAM_TYPE:
      if (v >= kFirstDroppedType)
        r->drop = true;
      else
        r->state = v == kControlStream && own_reader ? VH_H3_FRAME_TYPE : VH_H3_WATCH_DONE;
      return true;
    case VH_H3_FRAME_TYPE: r->state = VH_H3_FRAME_LENGTH; return v == kSettingsFrame;
    case VH_H3_FRAME_LENGTH:
      if (v > kSettingsBytesMax) return false;
      r->frame_left = v;
      // An empty SETTINGS frame is whole here: nothing follows it that
      // could conclude it later.
      if (v == 0)
        conclude(r, permission);
      else
        r->state = VH_H3_SETTING_ID;
      return true;
    case VH_H3_SETTING_ID:
      r->setting = v;
      r->state = VH_H3_SETTING_VALUE;
      return r->frame_left > 0;  // an identifier without its value
    default:
      if (r->setting == kEnableConnectProtocol) {
        if (v > 1 || r->connect != 0) return false;
        r->connect = v == 1 ? 1 : -1;
      }
      if (r->frame_left == 0)
        conclude(r, permission);
      else
        r->state = VH_H3_SETTING_ID;
      return true;
  }
}

}  // namespace

bool vh_ws_h3_own_reader() { return nghttp3_version(0)->version_num < kSettingsCallbackVersion; }

bool vh_ws_h3_watch(vh_ws_h3_reader* r, bool own_reader, const uint8_t* bytes, size_t length, int32_t* permission) {
  for (size_t i = 0; i < length && r->state != VH_H3_WATCH_DONE && !r->drop; i++) {
    const bool in_frame = r->state == VH_H3_SETTING_ID || r->state == VH_H3_SETTING_VALUE;
    if (in_frame) {
      if (r->frame_left == 0) return false;
      r->frame_left--;
    }
    if (!take(r, bytes[i])) {
      // The frame's end inside an integer is known now, not at the next byte.
      if (in_frame && r->frame_left == 0) return false;
      continue;
    }
    if (!settle(r, own_reader, permission)) return false;
  }
  return true;
}
