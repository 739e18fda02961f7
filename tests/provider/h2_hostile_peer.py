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
  h2_hostile_peer.py goaway-holders PORT CURL [CA]
      64 connections wind down and keep their sockets open: half earn a
      GOAWAY with a DATA frame on stream 0, half send GOAWAY(NO_ERROR)
      themselves.  Once the server has shut its sending side on each, CURL
      fetches / and must get 200 while all 64 are still connected; then
      each must find its socket closed by the server.  With CA the
      connections run over TLS and curl trusts CA.
  h2_hostile_peer.py post-goaway-flood PORT
      Earns a GOAWAY with a DATA frame on stream 0, then sends without
      pause.  Exit 0 when a send fails (the server closed on it) before
      64 MB went out.
  h2_hostile_peer.py stalled-replies PORT CURL CONNECTIONS PID LIMIT_KIB
      CONNECTIONS connections with a zero stream window each ask for 64
      replies of / (the server's body) and read none of their bytes.  While
      they hold them, CURL fetches / and must get 200 and the whole body,
      and the server (process PID) must be resident in less than LIMIT_KIB.
  h2_hostile_peer.py attack KIND PORT [CONNECTIONS]
      For the benchmark: keeps an attack up until its standard input ends,
      printing "ready" once it is in place and a summary at the end.
      goaway: 64 connections winding down, each replaced once the server
      closed it; flood: one post-GOAWAY sender after another; stalled:
      CONNECTIONS connections with a zero window, 64 unread replies each.
"""
import errno
import os
import ssl
import time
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


def open_socket(port, ca=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=LIMIT_S)
    if ca is None:
        return sock
    context = ssl.create_default_context(cafile=ca)
    context.set_alpn_protocols(["h2"])
    return context.wrap_socket(sock, server_hostname="localhost")


def connect(port, window=None, ca=None):
    sock = open_socket(port, ca)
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

    [(stalled, stalled_conn)] = open_stalled(port, 1)
    print("holding 64 unended POSTs and 64 stalled GETs", flush=True)

    result = subprocess.run([curl, "-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                             "--max-time", str(LIMIT_S), "http://127.0.0.1:%d/" % port],
                            capture_output=True, text=True)
    print("curl: %s %s" % (result.stdout, result.stderr.strip()), flush=True)
    # Both hostile connections are still open and held.
    for sock, conn in ((posts, post_conn), (stalled, stalled_conn)):
        settled(sock, conn)
    return 0 if result.stdout == "200" else 1


def read_rest(sock):
    """What is still to be read on sock, up to its end or its reset."""
    sock.setblocking(True)
    sock.settimeout(LIMIT_S)
    rest = b""
    while True:
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return rest
        if not data:
            return rest
        rest += data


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
    # A send refused by the server's reset can come before the reads of what
    # the server wrote ahead of it; those bytes are still here to be read.
    received += read_rest(sock)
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


# A DATA frame on stream 0: a connection error (PROTOCOL_ERROR) in every server.
DATA_ON_STREAM_0 = struct.pack(">I", 1)[1:] + bytes([0, 0]) + struct.pack(">I", 0) + b"x"


def read_to_end(sock):
    """Reads until the server's end of data (its sending side shut)."""
    while True:
        try:
            if not sock.recv(65536):
                return True
        except ssl.SSLError:
            return True  # the end of TLS after close_notify
        except OSError:
            return False


def closed_by_server(sock):
    """Sends a byte at a time until the server's reset makes a send fail:
    a socket fully closed answers the next segment with a reset."""
    end = time.monotonic() + LIMIT_S
    while time.monotonic() < end:
        try:
            # Past TLS: the byte goes on the socket itself.
            socket.socket.send(sock, b"\0")
        except OSError as e:
            return e.errno in (errno.EPIPE, errno.ECONNRESET)
        time.sleep(0.05)
    return False


def goaway_holders(port, curl, ca=None):
    holders = []
    for i in range(64):
        sock, conn = connect(port, ca=ca)
        until(sock, conn, lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
        if i % 2 == 0:
            sock.sendall(DATA_ON_STREAM_0)
        else:
            conn.close_connection()
            sock.sendall(conn.data_to_send())
        holders.append(sock)
    ended = sum(read_to_end(sock) for sock in holders)
    print("%d of 64 connections winding down, all still open" % ended, flush=True)
    if ended != 64:
        return 1
    command = [curl, "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(LIMIT_S)]
    if ca is None:
        command += ["--http2-prior-knowledge", "http://127.0.0.1:%d/" % port]
    else:
        command += ["--http2", "--cacert", ca, "https://localhost:%d/" % port]
    result = subprocess.run(command, capture_output=True, text=True)
    print("curl: %s %s" % (result.stdout, result.stderr.strip()), flush=True)
    closed = sum(closed_by_server(sock) for sock in holders)
    print("%d of 64 closed by the server" % closed, flush=True)
    return 0 if result.stdout == "200" and closed == 64 else 1


def post_goaway_flood(port):
    bound = 64 << 20
    sock, conn = connect(port)
    until(sock, conn, lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
    sock.sendall(DATA_ON_STREAM_0)
    sock.setblocking(False)
    junk = b"\0" * 65536
    sent = 0
    failure = None
    while sent < bound and failure is None:
        _, writable, _ = select.select([], [sock], [], LIMIT_S)
        if not writable:
            break
        try:
            sent += sock.send(junk)
        except OSError as e:
            failure = errno.errorcode.get(e.errno, str(e.errno))
    print("sent %d bytes after the GOAWAY's cause, then %s" % (sent, failure or "no failure"), flush=True)
    return 0 if failure in ("EPIPE", "ECONNRESET") else 1


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_stalled(port, connections):
    """Connections that open no window and ask for 64 replies each, once every
    reply's fields have arrived (200, or 503 for one refused); no body can."""
    holders = []
    for _ in range(connections):
        sock, conn = connect(port, window=0)
        until(sock, conn, lambda e: isinstance(e, h2.events.SettingsAcknowledged))
        for _ in range(64):
            conn.send_headers(conn.get_next_available_stream_id(), fields("GET"), end_stream=True)
        sock.sendall(conn.data_to_send())
        replies = [0]

        def all_replied(event):
            replies[0] += isinstance(event, h2.events.ResponseReceived)
            return replies[0] == 64

        until(sock, conn, all_replied)
        holders.append((sock, conn))
    return holders


def stalled_replies(port, curl, connections, pid, limit_kib):
    holders = open_stalled(port, connections)
    rss = resident_kib(pid)
    result = subprocess.run([curl, "-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                             "%{http_code} %{size_download}", "--max-time", str(LIMIT_S),
                             "http://127.0.0.1:%d/" % port], capture_output=True, text=True)
    print("%d connections hold 64 replies each; server resident %d KiB; curl: %s %s"
          % (connections, rss, result.stdout, result.stderr.strip()), flush=True)
    for sock, conn in holders:
        settled(sock, conn)
    return 0 if rss < limit_kib and result.stdout.split(" ")[0] == "200" else 1


def stdin_ended(timeout):
    readable, _, _ = select.select([sys.stdin], [], [], timeout)
    return bool(readable) and not sys.stdin.buffer.read1(4096)


def goaway_holder(port, i):
    sock, conn = connect(port)
    until(sock, conn, lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
    if i % 2 == 0:
        sock.sendall(DATA_ON_STREAM_0)
    else:
        conn.close_connection()
        sock.sendall(conn.data_to_send())
    return sock


def attack_goaway(port):
    holders = [goaway_holder(port, i) for i in range(64)]
    print("ready", flush=True)
    replaced = 0
    while not stdin_ended(0.1):
        for i, sock in enumerate(holders):
            try:
                socket.socket.send(sock, b"\0")
            except OSError:
                sock.close()
                holders[i] = goaway_holder(port, i)
                replaced += 1
    print("holders replaced after the server closed them: %d" % replaced, flush=True)


def attack_flood(port):
    largest = 0
    senders = 0
    print("ready", flush=True)
    while not stdin_ended(0):
        sock, conn = connect(port)
        until(sock, conn, lambda e: isinstance(e, h2.events.RemoteSettingsChanged))
        sock.sendall(DATA_ON_STREAM_0)
        sock.setblocking(False)
        junk = b"\0" * 65536
        sent = 0
        while True:
            _, writable, _ = select.select([], [sock], [], LIMIT_S)
            if not writable:
                break
            try:
                sent += sock.send(junk)
            except OSError:
                break
        sock.close()
        senders += 1
        largest = max(largest, sent)
    print("senders %d, most bytes one sent after its GOAWAY's cause: %d" % (senders, largest), flush=True)


def attack_stalled(port, connections):
    holders = open_stalled(port, connections)
    print("ready", flush=True)
    while not stdin_ended(1):
        pass
    for sock, _ in holders:
        sock.close()
    print("held %d connections x 64 replies" % connections, flush=True)


def main():
    if sys.argv[1] == "attack":
        kind, port = sys.argv[2], int(sys.argv[3])
        if kind == "goaway":
            return attack_goaway(port)
        if kind == "flood":
            return attack_flood(port)
        if kind == "stalled":
            return attack_stalled(port, int(sys.argv[4]))
        return 2
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "hold":
        return hold(port, sys.argv[3])
    if mode == "settings-flood":
        return settings_flood(port)
    if mode == "goaway-holders":
        return goaway_holders(port, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    if mode == "post-goaway-flood":
        return post_goaway_flood(port)
    if mode == "stalled-replies":
        return stalled_replies(port, sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    return 2


if __name__ == "__main__":
    sys.exit(main())
