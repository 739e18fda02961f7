"""An HTTP/2 client over cleartext (prior knowledge) that stalls on purpose,
for the listener tests; it prints what the server did to its stream.

  h2_peer.py PORT body    POST whose body stops after 5 bytes, never ended
  h2_peer.py PORT window  GET that grants the reply no flow-control window

Prints "status N" when reply headers arrive and "reset N" (the error code)
when the server resets the stream, then exits; "closed" if the connection
ends first.
"""
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    if mode == "window":
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    method = "POST" if mode == "body" else "GET"
    headers = [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", "/" + mode)]
    conn.send_headers(1, headers, end_stream=(mode != "body"))
    if mode == "body":
        conn.send_data(1, b"hello", end_stream=False)
    sock.sendall(conn.data_to_send())
    print("sent", flush=True)
    while True:
        data = sock.recv(65536)
        if not data:
            print("closed", flush=True)
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.ResponseReceived):
                status = dict(event.headers).get(b":status", b"?").decode()
                print("status " + status, flush=True)
            elif isinstance(event, h2.events.StreamReset):
                print("reset %d" % int(event.error_code), flush=True)
                return
        sock.sendall(conn.data_to_send())


main()
