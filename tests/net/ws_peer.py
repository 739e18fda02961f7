"""WebSocket peer for the WebSocket suites, over python3-websockets.

serve: an echo server on a free loopback port; prints "port n" once it
listens.  A text message that is a command gets its answer instead:
  "frag"            a text message in three fragments with a ping between
  "close CODE WHY"  a close with that code and reason
  "size N"          a binary message of N bytes
  "ext"             the Sec-WebSocket-Extensions the handshake agreed
  "proto"           the subprotocol agreed
connect PORT: a client that sends each line of its standard input (a
script, below) and prints what comes back, one line each.
  "text WORDS"      sends the text, prints "text <echo>"
  "binary N"        sends N bytes, prints "binary <length> <intact 0/1>"
  "close CODE"      closes, prints "closed <code> <reason>"
swarm PORT --clients N --echoes M [--stagger MS]: N clients, the i-th
connecting i * MS ms after the first, each sending M texts and waiting for
each echo; prints "complete C of N" (C: the clients that got every echo
back intact).
Both take --tls CERT KEY (serve) or --ca CA (connect), --deflate, --offer
(client) or --window (server): the server_max_window_bits to ask for or to
answer with, --protocols a,b.

The peer keeps no timers of its own: no keepalive pings (a ping that a busy
test answers late would end the connection with 1011), no limit on the
opening handshake, and a close handshake that waits as long as the test
does.  The tests bound their waits themselves.
"""
import argparse
import asyncio
import ssl
import sys

import websockets
from websockets.extensions import permessage_deflate


# websockets takes no "never" for the close handshake: an hour is beyond
# any test's own bound.
TIMERS = dict(ping_interval=None, ping_timeout=None, close_timeout=3600)


def pattern(n):
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


async def handler(ws, path=None):
    async for msg in ws:
        if isinstance(msg, str) and msg == "frag":

            async def parts():
                yield "one "
                await ws.ping(b"mid")
                yield "two "
                yield "three"

            await ws.send(parts())
        elif isinstance(msg, str) and msg.startswith("close "):
            _, code, why = msg.split(" ", 2)
            await ws.close(int(code), why)
            return
        elif isinstance(msg, str) and msg.startswith("size "):
            await ws.send(pattern(int(msg.split()[1])))
        elif isinstance(msg, str) and msg == "ext":
            await ws.send(ws.response_headers.get("Sec-WebSocket-Extensions", "none"))
        elif isinstance(msg, str) and msg == "proto":
            await ws.send(str(ws.subprotocol))
        else:
            await ws.send(msg)


async def serve(args):
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    kwargs = dict(max_size=None, ssl=context, compression=None, **TIMERS)
    if args.deflate:
        # websockets' own default asks for a 4 KiB window; the runtime
        # takes only the full one, so the offer is built here.
        bits = None if args.window in (None, "none") else int(args.window)
        kwargs["extensions"] = [permessage_deflate.ServerPerMessageDeflateFactory(server_max_window_bits=bits)]
    if args.protocols:
        kwargs["subprotocols"] = args.protocols.split(",")
    async with websockets.serve(handler, "127.0.0.1", 0, **kwargs) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"port {port}", flush=True)
        await asyncio.Future()


async def connect(args):
    context = None
    scheme = "ws"
    if args.ca:
        context = ssl.create_default_context(cafile=args.ca)
        scheme = "wss"
    extensions = None
    if args.offer:
        bits = None if args.offer == "none" else int(args.offer)
        extensions = [permessage_deflate.ClientPerMessageDeflateFactory(server_max_window_bits=bits)]
    kwargs = dict(max_size=None, ssl=context, open_timeout=None, **TIMERS)
    if extensions:
        kwargs["extensions"] = extensions
    else:
        kwargs["compression"] = "deflate" if args.deflate else None
    if args.protocols:
        kwargs["subprotocols"] = args.protocols.split(",")
    host = "localhost" if args.ca else "127.0.0.1"
    async with websockets.connect(f"{scheme}://{host}:{args.port}/chat", **kwargs) as ws:
        print("ext", ws.response_headers.get("Sec-WebSocket-Extensions", "none"), flush=True)
        print("proto", ws.subprotocol, flush=True)
        for line in sys.stdin.read().splitlines():
            word, _, rest = line.partition(" ")
            if word == "text":
                await ws.send(rest)
                print("text", await ws.recv(), flush=True)
            elif word == "binary":
                data = pattern(int(rest))
                await ws.send(data)
                back = await ws.recv()
                print("binary", len(back), int(back == data), flush=True)
            elif word == "close":
                await ws.close(int(rest), "done")
                print("closed", ws.close_code, ws.close_reason, flush=True)


async def swarm(args):
    async def one(i):
        await asyncio.sleep(i * args.stagger / 1000)
        try:
            url = f"ws://127.0.0.1:{args.port}/"
            async with websockets.connect(url, compression=None, open_timeout=None, **TIMERS) as ws:
                for k in range(args.echoes):
                    text = f"client {i} echo {k}"
                    await ws.send(text)
                    if await ws.recv() != text:
                        return False
            return True
        except (OSError, websockets.WebSocketException) as e:
            print(f"client {i}: {type(e).__name__}: {e}", file=sys.stderr, flush=True)
            return False

    done = await asyncio.gather(*(one(i) for i in range(args.clients)))
    print("complete", sum(done), "of", args.clients, flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode")
    p.add_argument("port", nargs="?", type=int)
    p.add_argument("--tls", nargs=2)
    p.add_argument("--ca")
    p.add_argument("--deflate", action="store_true")
    p.add_argument("--offer")
    p.add_argument("--window")
    p.add_argument("--protocols")
    p.add_argument("--clients", type=int, default=1)
    p.add_argument("--echoes", type=int, default=1)
    p.add_argument("--stagger", type=int, default=0)
    args = p.parse_args()
    modes = {"serve": serve, "connect": connect, "swarm": swarm}
    asyncio.run(modes[args.mode](args))


if __name__ == "__main__":
    main()
