#!/usr/bin/python3
"""A QUIC peer that opens handshakes and never finishes them.

    quic_initials.py PORT COUNT [MARKS]

Sends COUNT QUIC version 1 Initial packets to 127.0.0.1:PORT from one UDP
port, each with connection IDs of its own and a complete TLS 1.3
ClientHello (ALPN h3, an X25519 key share), properly protected.  Nothing
the server sends is ever answered, so a server that keeps state for an
Initial keeps it until it gives up on the handshake.

The first COUNT - MARKS go out as fast as the socket takes them.  The last
MARKS (64 unless given) are each sent again until the server has answered
it (any packet addressed to that Initial's source connection ID: the
start of a handshake, a Retry or a refusal).  The server reads its socket
in order, so when the script prints "answered N" and ends, the server has
dealt with the whole flood.
"""
import hashlib
import hmac
import os
import select
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

VERSION = 1
INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
MIN_DATAGRAM = 1200
RESEND_S = 0.2  # a marker Initial lost to a full socket is sent again
GIVE_UP_S = 60.0  # bounds a broken run only


def varint(n):
    if n < 0x40:
        return bytes([n])
    if n < 0x4000:
        return struct.pack("!H", 0x4000 | n)
    return struct.pack("!I", 0x80000000 | n)


def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack("!HB", length, len(full)) + full + b"\x00"
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def extension(kind, body):
    return struct.pack("!HH", kind, len(body)) + body


def client_hello(scid, public_key):
    name = b"localhost"
    # The one transport parameter a client must send: its source ID.
    params = varint(0x0F) + varint(len(scid)) + scid
    extensions = b"".join([
        extension(0, struct.pack("!HBH", len(name) + 3, 0, len(name)) + name),
        extension(10, struct.pack("!HH", 2, 0x001D)),
        extension(13, struct.pack("!HHHH", 6, 0x0403, 0x0804, 0x0807)),
        extension(16, struct.pack("!HB", 3, 2) + b"h3"),
        extension(43, struct.pack("!BH", 2, 0x0304)),
        extension(51, struct.pack("!HHH", 36, 0x001D, 32) + public_key),
        extension(0x39, params),
    ])
    body = (struct.pack("!H", 0x0303) + os.urandom(32) + b"\x00" + struct.pack("!HH", 2, 0x1301) + b"\x01\x00" +
            struct.pack("!H", len(extensions)) + extensions)
    return b"\x01" + len(body).to_bytes(3, "big") + body


def initial(dcid, scid, crypto):
    secret = expand_label(hmac.new(INITIAL_SALT, dcid, hashlib.sha256).digest(), b"client in", 32)
    key = expand_label(secret, b"quic key", 16)
    iv = expand_label(secret, b"quic iv", 12)
    hp = expand_label(secret, b"quic hp", 16)
    pn_length = 2
    frame = b"\x06" + varint(0) + varint(len(crypto)) + crypto
    start = bytes([0xC0 | (pn_length - 1)]) + struct.pack("!I", VERSION) + bytes([len(dcid)]) + dcid + \
        bytes([len(scid)]) + scid + varint(0)
    padding = max(0, MIN_DATAGRAM - (len(start) + 2 + pn_length + len(frame) + 16))
    payload = frame + b"\x00" * padding
    header = start + struct.pack("!H", 0x4000 | (pn_length + len(payload) + 16)) + b"\x00" * pn_length
    sealed = AESGCM(key).encrypt(iv, payload, header)  # packet number 0: the nonce is the IV
    sample = sealed[4 - pn_length:20 - pn_length]
    mask = Cipher(algorithms.AES(hp), modes.ECB()).encryptor().update(sample)
    first = bytes([header[0] ^ (mask[0] & 0x0F)])
    number = bytes(b ^ m for b, m in zip(header[-pn_length:], mask[1:1 + pn_length]))
    return first + header[1:-pn_length] + number + sealed


def addressed_to(datagram):
    """The destination connection ID of a long-header packet, or None."""
    if len(datagram) < 6 or not datagram[0] & 0x80:
        return None
    length = datagram[5]
    return datagram[6:6 + length]


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2])
    marks = min(count, int(sys.argv[3]) if len(sys.argv) > 3 else 64)
    public_key = X25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    sock.connect(("127.0.0.1", port))
    sock.setblocking(False)
    heard = set()

    def listen(wait):
        readable, _, _ = select.select([sock], [], [], wait)
        while readable:
            try:
                datagram = sock.recv(65536)
            except BlockingIOError:
                return
            except ConnectionRefusedError:
                continue
            to = addressed_to(datagram)
            if to is not None:
                heard.add(to)

    def make():
        dcid, scid = os.urandom(16), os.urandom(8)
        return scid, initial(dcid, scid, client_hello(scid, public_key))

    def send(packet):
        while True:
            try:
                sock.send(packet)
                return
            except BlockingIOError:
                select.select([], [sock], [], 1.0)
            except ConnectionRefusedError:
                pass

    for i in range(count - marks):
        send(make()[1])
        if i % 1024 == 0:
            listen(0)
    end = time.monotonic() + GIVE_UP_S
    answered = 0
    for _ in range(marks):
        scid, packet = make()
        while scid not in heard and time.monotonic() < end:
            send(packet)
            listen(RESEND_S)
        answered += scid in heard
    print("answered", answered)


if __name__ == "__main__":
    main()
