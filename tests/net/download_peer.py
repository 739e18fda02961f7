# HTTP peers for the download suite.  Prints its port, then serves until
# killed.  "static DIR": the standard library's file server (HTTP/1.0, bodies
# until close), as python3 -m http.server runs it.  "app": an HTTP/1.1
# handler with the routes below.
import http.server
import socketserver
import sys
import threading
import time

seen = []


class App(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        seen.append(self.path)
        path, _, query = self.path.partition("?")
        if path == "/echo":
            text = self.requestline + "\n" + "".join(f"{k}: {v}\n" for k, v in self.headers.items())
            self.send(200, text.encode())
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"hello ", b"chunked ", b"world"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif path in ("/r301", "/r302", "/r307"):
            self.send(int(path[2:]), b"moved", [("Location", "/echo?from=" + path[1:])])
        elif path == "/relative":
            self.send(302, b"", [("Location", "echo?rel=1")])
        elif path == "/other-scheme":
            self.send(302, b"elsewhere", [("Location", "file:///etc/passwd")])
        elif path == "/loop":
            self.send(302, b"again", [("Location", "/loop")])
        elif path == "/missing":
            self.send(404, b"no such page")
        elif path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"only ten b")
            self.wfile.flush()
            self.close_connection = True
        elif path == "/big":
            body = b"z" * int(query)
            self.send(200, body)
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"abc")
            self.wfile.flush()
            open(query, "w").close()
            time.sleep(60)
        elif path == "/seen":
            self.send(200, "\n".join(seen[:-1]).encode())
        else:
            self.send(500, b"unknown route")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    if sys.argv[1] == "static":
        import functools
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
        handler.func.log_message = lambda *a: None
    else:
        handler = App
    server = Server(("127.0.0.1", 0), handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
