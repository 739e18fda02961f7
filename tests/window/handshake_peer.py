#!/usr/bin/python3
# A tool that opens its own connection to an application's AT-SPI server
# and speaks the D-Bus handshake itself, then pings the application:
#
#   handshake_peer.py ADDRESS whole   the whole handshake and the call in one write
#   handshake_peer.py ADDRESS bytes   each line a byte at a time, each answer
#                                     awaited before the next line (as libdbus does)
#
# What it heard comes out only at the end ("ok", "agree", "pong"), so that
# its output never wakes the application while the handshake is under way.
import os
import socket
import struct
import sys
import time

PATIENCE = 20.0


def pad(data, to):
    return data + b"\0" * (-len(data) % to)


def field(code, signature, text):
    value = text.encode()
    return struct.pack("<BB1sBI", code, 1, signature.encode(), 0, len(value)) + value + b"\0"


# A call of Peer.Ping; the application's libdbus answers it.
def ping(serial):
    parts = [field(1, "o", "/"), field(2, "s", "org.freedesktop.DBus.Peer"), field(3, "s", "Ping")]
    # Each field starts on 8 bytes; the array's length leaves out the end's padding.
    array = b"".join(pad(p, 8) for p in parts[:-1]) + parts[-1]
    return pad(struct.pack("<cBBBIII", b"l", 1, 0, 1, 0, serial, len(array)) + array, 8)


def address_of(address):
    for part in address.split(";")[0].split(":", 1)[1].split(","):
        key, _, value = part.partition("=")
        if key == "abstract":
            return "\0" + value
        if key == "path":
            return value
    sys.exit("no socket in " + address)


class Peer:
    def __init__(self, address):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(PATIENCE)
        self.sock.connect(address_of(address))
        self.got = b""

    def line(self):
        while b"\r\n" not in self.got:
            self.receive()
        text, _, self.got = self.got.partition(b"\r\n")
        return text.decode()

    def receive(self):
        data = self.sock.recv(4096)
        if not data:
            raise EOFError("the application closed the connection")
        self.got += data

    def message(self):
        while len(self.got) < 16:
            self.receive()
        kind, body, fields = self.got[1], *struct.unpack_from("<I4xI", self.got, 4)
        size = 16 + fields + (-fields % 8) + body
        while len(self.got) < size:
            self.receive()
        self.got = self.got[size:]
        return kind

    def send_bytes(self, data):
        for i in range(len(data)):
            self.sock.sendall(data[i : i + 1])
            time.sleep(0.001)  # pacing only: each byte its own segment


def main():
    peer = Peer(sys.argv[1])
    auth = b"AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n"
    heard = []
    if sys.argv[2] == "whole":
        peer.sock.sendall(b"\0" + auth + b"NEGOTIATE_UNIX_FD\r\nBEGIN\r\n" + ping(1))
        heard += [peer.line(), peer.line()]
    else:
        peer.send_bytes(b"\0" + auth)
        heard.append(peer.line())
        peer.send_bytes(b"NEGOTIATE_UNIX_FD\r\n")
        heard.append(peer.line())
        peer.send_bytes(b"BEGIN\r\n")
        peer.sock.sendall(ping(1))
    METHOD_RETURN = 2
    pong = peer.message() == METHOD_RETURN
    for text in heard:
        print(text.split(" ")[0].lower(), flush=True)
    print("pong" if pong else "no pong", flush=True)


main()
