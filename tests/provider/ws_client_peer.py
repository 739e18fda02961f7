"""An HTTP/2 server over TLS that accepts WebSocket streams (RFC 8441
extended CONNECT): python3-h2 for HTTP/2, websockets' sans-I/O Connection
for the frames.

  ws_client_peer.py CHAIN KEY MODE

Prints "port N" once it listens on a free loopback port, then serves every
connection in a thread of its own until it is killed.

MODE echo: answers 200 (echoing sec-websocket-protocol when offered) and
echoes every data frame as it came (fragments stay fragments), but answers
the text "fragments" with "one " and "two" in two frames around a ping;
pings are answered; a close is answered and ends the stream, and so does
the client's end of stream.  The other modes
each break one rule a client must check:
  no-alpn       selects no ALPN protocol
  no-connect    never allows extended CONNECT
  interim       sends a 1xx response before the 200, then echoes
  extensions    200 with sec-websocket-extensions
  end-stream    200 that ends the stream
  status-403    403
  sub-missing   200 without sec-websocket-protocol
  sub-other     200 with sec-websocket-protocol "other"
  sub-always    200 with sec-websocket-protocol "chat", offered or not
  tail          200, then the bytes "tail bytes" and the end of the stream
  small-window  allows 100 bytes of upload and never more
  reset         200, then a stream reset with an error code
"""
import socket
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
from websockets.connection import Connection, Side
from websockets.frames import Frame, Opcode

CHAIN, KEY, MODE = sys.argv[1], sys.argv[2], sys.argv[3]


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        settings = {h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100}
        if MODE != "no-connect":
            settings[h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL] = 1
        if MODE == "small-window":
            settings[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] = 100
        self.h2.local_settings = h2.settings.Settings(client=False, initial_values=settings)
        self.h2.initiate_connection()
        self.flush()
        self.ws = {}

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def send(self, stream, chunk, end=False):
        while chunk:
            window = min(self.h2.local_flow_control_window(stream), self.h2.max_outbound_frame_size)
            if window == 0:
                if not self.pump():
                    return
                continue
            self.h2.send_data(stream, chunk[:window])
            chunk = chunk[window:]
            self.flush()
        if end:
            self.h2.end_stream(stream)
            self.flush()

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            return False
        for e in self.h2.receive_data(data):
            self.handle(e)
        self.flush()
        return True

    def respond(self, stream, headers):
        offered = headers.get("sec-websocket-protocol")
        fields = [(":status", "200")]
        end = False
        if MODE == "interim":
            self.h2.send_headers(stream, [(":status", "100")])
        elif MODE == "extensions":
            fields.append(("sec-websocket-extensions", "permessage-deflate"))
        elif MODE == "end-stream":
            end = True
        elif MODE == "status-403":
            fields = [(":status", "403")]
        elif MODE == "sub-other":
            fields.append(("sec-websocket-protocol", "other"))
        elif MODE == "sub-always":
            fields.append(("sec-websocket-protocol", "chat"))
        if offered and MODE not in ("sub-missing", "sub-other", "sub-always"):
            fields.append(("sec-websocket-protocol", offered))
        self.h2.send_headers(stream, fields, end_stream=end)
        self.flush()
        if MODE == "tail":
            self.send(stream, b"tail bytes", end=True)
        elif MODE == "reset":
            self.h2.reset_stream(stream, error_code=2)
            self.flush()
        elif fields[0][1] == "200" and not end and MODE != "small-window":
            self.ws[stream] = Connection(Side.SERVER, max_size=None)

    def handle(self, e):
        if isinstance(e, h2.events.RequestReceived):
            self.respond(e.stream_id, dict(e.headers))
        elif isinstance(e, h2.events.DataReceived):
            if MODE != "small-window":
                self.h2.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            ws = self.ws.get(e.stream_id)
            if ws is None:
                return
            ws.receive_data(e.data)
            for frame in ws.events_received():
                if frame.opcode == Opcode.TEXT and frame.data == b"fragments":
                    ws.send_frame(Frame(Opcode.TEXT, b"one ", fin=False))
                    ws.send_ping(b"p")
                    ws.send_frame(Frame(Opcode.CONT, b"two", fin=True))
                elif frame.opcode in (Opcode.TEXT, Opcode.BINARY, Opcode.CONT):
                    ws.send_frame(Frame(frame.opcode, frame.data, fin=frame.fin))
            self.upload(e.stream_id, ws)
        elif isinstance(e, h2.events.StreamEnded) and e.stream_id in self.ws:
            # The client finished first: finish too.
            del self.ws[e.stream_id]
            self.send(e.stream_id, b"", end=True)

    def upload(self, stream, ws):
        for chunk in ws.data_to_send():
            if chunk == b"":
                # The close handshake is over: end the stream.
                del self.ws[stream]
                self.send(stream, b"", end=True)
                return
            self.send(stream, chunk)


def serve(sock, context):
    try:
        tls = context.wrap_socket(sock, server_side=True)
        conn = Conn(tls)
        while conn.pump():
            pass
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CHAIN, KEY)
    if MODE != "no-alpn":
        context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port", listener.getsockname()[1], flush=True)
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve, args=(sock, context), daemon=True).start()


main()
