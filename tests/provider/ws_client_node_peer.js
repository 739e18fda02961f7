// Node's HTTP/2 server allowing extended CONNECT (RFC 8441): answers a
// WebSocket CONNECT with 200 and echoes the stream's bytes as they come,
// ending its side when the client ends.  Prints "port N" once it listens.
//   node ws_client_node_peer.js CHAIN KEY
const fs = require("fs");
const http2 = require("http2");

const server = http2.createSecureServer({
  cert: fs.readFileSync(process.argv[2]),
  key: fs.readFileSync(process.argv[3]),
  settings: { enableConnectProtocol: true },
});
server.on("stream", (stream, headers) => {
  if (headers[":method"] !== "CONNECT" || headers[":protocol"] !== "websocket") {
    stream.respond({ ":status": 400 }, { endStream: true });
    return;
  }
  stream.respond({ ":status": 200 });
  stream.pipe(stream);
});
server.listen(0, "127.0.0.1", () => console.log("port " + server.address().port));
