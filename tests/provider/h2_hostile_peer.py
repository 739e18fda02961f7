"""Hostile HTTP/2 clients against the serving program, over python3-h2.

  h2_hostile_peer.py hold PORT CURL
      One connection opens 64 POST streams and never ends them; another
      sets a zero stream window and opens 64 GETs, taking no reply byte.
      While both hold on, CURL fetches / over HTTP/2 with prior knowledge
      and must get 200.  Exit 0 when it did.
  h2_hostile_peer.py settings-flood PORT
      Sends empty SETTINGS frames, reading the acknowledgements, until the
      server ends the connection.  Exit 0 when it ended it with GOAWAY
      ENHANCE_YOUR_CALM before 4 MB were sent.
"""
import select
import socket
import struct
import subprocess
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings

LIMIT_S = 20  # bounds a broken run; the steps wait for events


def connect(port, window=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT_S)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    if window is not None:
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
    sock.sendall(conn.data_to_send())
    return sock, conn


def until(sock, conn, done):
    """Reads until done(event) holds for some event; the events seen."""
    seen = []
    while True:
        data = sock.recv(65536)
        if not data:
            raise SystemExit("the server closed the connection")
        for event in conn.receive_data(data):
            seen.append(event)
            if done(event):
                sock.sendall(conn.data_to_send())
                return seen
        sock.sendall(conn.data_to_send())


def fields(method):
    return [(":method", method), (":scheme", "http"), (":authority", "localhost"), (":path", "/")]


def settled(sock, conn):
    """Pings and waits for the answer: the server has read all sent before."""
    conn.ping(b"settled!")
    sock.sendall(conn.data_to_send())
    return until(sock, conn, lambda e: isinstance(e, h2.events.PingAckReceived))


def hold(port, curl):
    posts, post_conn = connect(port)
    until(posts, post_conn, lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
    for _ in range(64):
        stream = post_conn.get_next_available_stream_id()
        post_conn.send_headers(stream, fields("POST"))
        post_conn.send_data(stream, b"part of a body that never ends")
    posts.sendall(post_conn.data_to_send())
    settled(posts, post_conn)

    stalled, stalled_conn = connect(port, window=0)
    until(stalled, stalled_conn, lambda e: isinstance(e, h2.events.SettingsAcknowledged))
    for _ in range(64):
        stalled_conn.send_headers(stalled_conn.get_next_available_stream_id(), fields("GET"), end_stream=True)
    stalled.sendall(stalled_conn.data_to_send())
    # Every reply's fields arrive; none of their bodies can.
    replies = [0]

    def all_replied(event):
        replies[0] += isinstance(event, h2.events.ResponseReceived)
        return replies[0] == 64

    until(stalled, stalled_conn, all_replied)
    print("holding 64 unended POSTs and 64 stalled GETs", flush=True)

    result = subprocess.run([curl, "-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                             "--max-time", str(LIMIT_S), "http://127.0.0.1:%d/" % port],
                            capture_output=True, text=True)
    print("curl: %s %s" % (result.stdout, result.stderr.strip()), flush=True)
    # Both hostile connections are still open and held.
    for sock, conn in ((posts, post_conn), (stalled, stalled_conn)):
        settled(sock, conn)
    return 0 if result.stdout == "200" else 1


def settings_flood(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT_S)
    sock.setblocking(False)
    frame = struct.pack(">I", 0)[1:] + bytes([4, 0]) + struct.pack(">I", 0)
    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame * 64
    sent = 0
    received = b""
    ended = False
    while sent < 4 * 1024 * 1024:
        readable, writable, _ = select.select([sock], [sock], [], LIMIT_S)
        if not readable and not writable:
            print("no progress", flush=True)
            return 1
        if readable:
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                ended = True
                break
            received += data
        if writable:
            try:
                n = sock.send(out)
            except (BrokenPipeError, ConnectionResetError):
                ended = True
                break
            sent += n
            out = out[n:] + frame * (n // len(frame) + 1)
    # The frames received: a GOAWAY (type 7) carries its code after the last stream id.
    goaway = None
    at = 0
    while at + 9 <= len(received):
        length = int.from_bytes(received[at:at + 3], "big")
        if received[at + 3] == 7 and at + 17 <= len(received):
            goaway = int.from_bytes(received[at + 13:at + 17], "big")
        at += 9 + length
    print("sent %d bytes, GOAWAY %s, ended %s" % (sent, goaway, ended), flush=True)
    return 0 if goaway == 0xB and ended else 1


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "hold":
        return hold(port, sys.argv[3])
    if mode == "settings-flood":
        return settings_flood(port)
    return 2


if __name__ == "__main__":
    sys.exit(main())
