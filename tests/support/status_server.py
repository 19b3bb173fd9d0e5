#!/usr/bin/env python3
"""Answers every request with one HTTP status, after reading its body
(chunked or with a length). GET /__count__ gives how many other requests
it answered. Usage: status_server.py PORT STATUS"""
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COUNT = [0]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def drain(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return
                self.rfile.read(size)
                self.rfile.readline()
        self.rfile.read(int(self.headers.get("Content-Length", "0") or 0))

    def answer(self):
        self.drain()
        if self.path == "/__count__":
            with LOCK:
                body = str(COUNT[0]).encode()
            self.send_response(200)
        else:
            with LOCK:
                COUNT[0] += 1
            body = b""
            self.send_response(int(sys.argv[2]))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_PUT = do_POST = answer


ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
