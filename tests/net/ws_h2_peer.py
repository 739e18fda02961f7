"""A WebSocket client over one HTTP/2 stream (RFC 8441 extended CONNECT),
cleartext with prior knowledge: python3-h2 for HTTP/2, websockets'
sans-I/O Connection for the frames.

  ws_h2_peer.py PORT MODE [FIELD=VALUE ...]

MODE echo: after a 2xx, sends a text, a fragmented text, a 100000-byte
binary and a close, printing what comes back ("text ...", "binary N ok",
"closed CODE").  MODE get: a plain GET instead of CONNECT.  Extra
FIELD=VALUE pairs replace or add request fields (sec-websocket-version=12).
Always prints "status N" and the reply's sec-websocket-* fields first.
"""
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings
from websockets.connection import Connection, Side
from websockets.frames import Close, Frame, Opcode


class Peer:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.h2.initiate_connection()
        self.flush()
        self.events = []

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            print("connection closed", flush=True)
            sys.exit(0)
        self.events.extend(self.h2.receive_data(data))
        self.flush()

    def next_event(self, kinds):
        while True:
            while self.events:
                e = self.events.pop(0)
                if isinstance(e, h2.events.DataReceived):
                    self.h2.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                    self.flush()
                if isinstance(e, kinds):
                    return e
            self.pump()


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    extra = dict(a.split("=", 1) for a in sys.argv[3:])
    peer = Peer(port)
    if mode == "get":
        fields = [(":method", "GET"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", "/plain")]
    else:
        # Extended CONNECT waits for the server to allow it.
        while not peer.h2.remote_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL):
            peer.pump()
        fields = [(":method", "CONNECT"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", "/chat"),
                  (":protocol", "websocket"), ("sec-websocket-version", "13")]
    fields = [(k, extra.pop(k, v)) for k, v in fields] + list(extra.items())
    stream = 1
    peer.h2.send_headers(stream, fields, end_stream=(mode == "get"))
    peer.flush()
    reply = peer.next_event((h2.events.ResponseReceived, h2.events.StreamReset))
    if isinstance(reply, h2.events.StreamReset):
        print("reset", int(reply.error_code), flush=True)
        return
    headers = {k.decode(): v.decode() for k, v in reply.headers}
    print("status", headers[":status"], flush=True)
    for k in sorted(headers):
        if k.startswith("sec-websocket"):
            print(k, headers[k], flush=True)
    if mode != "echo" or not headers[":status"].startswith("2"):
        return

    ws = Connection(Side.CLIENT, max_size=None)

    def send():
        for chunk in ws.data_to_send():
            while chunk:
                window = min(peer.h2.local_flow_control_window(stream), peer.h2.max_outbound_frame_size)
                if window == 0:
                    peer.pump()
                    continue
                peer.h2.send_data(stream, chunk[:window])
                chunk = chunk[window:]
                peer.flush()

    def receive():
        while True:
            events = ws.events_received()
            if events:
                return events[0]
            e = peer.next_event((h2.events.DataReceived, h2.events.StreamEnded, h2.events.StreamReset))
            if not isinstance(e, h2.events.DataReceived):
                print("stream ended", flush=True)
                sys.exit(0)
            ws.receive_data(e.data)

    ws.send_text(b"hello")
    send()
    print("text", receive().data.decode(), flush=True)
    ws.send_frame(Frame(Opcode.TEXT, b"one ", fin=False))
    ws.send_ping(b"p")
    ws.send_frame(Frame(Opcode.CONT, b"two", fin=True))
    send()
    got = receive()
    while got.opcode == Opcode.PONG:
        got = receive()
    print("text", got.data.decode(), flush=True)
    blob = bytes(i & 0xFF for i in range(100000))
    ws.send_binary(blob)
    send()
    got = receive()
    print("binary", len(got.data), "ok" if got.data == blob else "bad", flush=True)
    ws.send_close(1000, "done")
    send()
    got = receive()
    print("closed", Close.parse(got.data).code, flush=True)
    e = peer.next_event((h2.events.StreamEnded, h2.events.StreamReset))
    print("end" if isinstance(e, h2.events.StreamEnded) else "reset", flush=True)


main()
