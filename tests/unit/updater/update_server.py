#!/usr/bin/env python3
"""Loopback HTTPS update server for the self-updater's tests.

Routes are read from <dir>/routes.json on every request (the test rewrites
it), requests are appended to <dir>/requests.log as JSON lines, and the port
is written to <dir>/port once listening.

Route forms (by exact path):
  {"status": 204}
  {"status": 200, "body": "text", "type": "application/json"}
  {"redirect": "https://...", "status": 302}
  {"file": "/abs/path", "chunks": [1000, 1000], "delay": 0.2,
   "length": true|false|"literal", "chunked": false,
   "stall_after": N, "cut_after": N}
  {"endless": "text"}: 200, no length, the text sent over and over until the
   client hangs up
  {"silent": true}: the request is read and never answered
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

DIR = sys.argv[1]
CERT = sys.argv[2]
KEY = sys.argv[3]
LOCK = threading.Lock()


def log(entry):
    with LOCK, open(os.path.join(DIR, "requests.log"), "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        log({"method": "GET", "path": self.path,
             "headers": [[k, v] for k, v in self.headers.items()]})
        try:
            with open(os.path.join(DIR, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "redirect" in route:
            self.send_response(route.get("status", 302))
            self.send_header("Location", route["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if route.get("silent"):
            time.sleep(3600)
            return
        if "endless" in route:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            piece = route["endless"].encode() * max(1, 65536 // max(1, len(route["endless"])))
            try:
                while True:
                    self.wfile.write(piece)
            except OSError:
                pass
            self.close_connection = True
            return
        status = route.get("status", 200)
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        self.send_response(status)
        self.send_header("Content-Type", route.get("type", "application/octet-stream"))
        chunked = route.get("chunked", False)
        length = route.get("length", True)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif length is True:
            self.send_header("Content-Length", str(len(body)))
        elif isinstance(length, str):
            self.send_header("Content-Length", length)
        if not chunked and length is False:
            self.send_header("Connection", "close")
        self.end_headers()
        if status == 204:
            return
        pieces = []
        rest = body
        for n in route.get("chunks", []):
            pieces.append(rest[:n])
            rest = rest[n:]
        if rest or not pieces:
            pieces.append(rest)
        sent = 0
        for i, piece in enumerate(pieces):
            if "stall_after" in route and sent + len(piece) > route["stall_after"]:
                piece = piece[: route["stall_after"] - sent]
                self.write_piece(piece, chunked)
                self.wfile.flush()
                time.sleep(3600)
                return
            if "cut_after" in route and sent + len(piece) > route["cut_after"]:
                self.write_piece(piece[: route["cut_after"] - sent], chunked)
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
                return
            self.write_piece(piece, chunked)
            self.wfile.flush()
            sent += len(piece)
            if i + 1 < len(pieces):
                time.sleep(route.get("delay", 0))
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        if not chunked and length is False:
            self.close_connection = True

    def write_piece(self, piece, chunked):
        if not piece:
            return
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up (cut and stall tests) are expected


server = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
