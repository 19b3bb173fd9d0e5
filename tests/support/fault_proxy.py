#!/usr/bin/env python3
"""Loopback fault-injecting HTTP proxy for the S3 tests.

Forwards every request, Host header unchanged (so SigV4 still verifies), to
the upstream server, except when a queued fault applies:

  POST /__fault__  {"kind": "status", "status": 503, "retry_after": "1",
                    "count": 2, "method": "GET", "region": "eu-west-1"}
  kinds: status (answer with an S3 error document, plus any "headers"
  given, e.g. {"x-ms-error-code": "ServerBusy"} for Azure; with "body":
  "gcs" the GCS JSON error instead), reset (forward, send half the body,
  then reset the connection), lost_reply (forward, then reset the
  connection before any of the reply: the request took effect, the client
  cannot know), stall (forward, send half the body, then wait
  "seconds" before closing), copy_pending (forward, but report an Azure copy
  as still pending: x-ms-copy-status becomes "pending", or the fault's
  "status", e.g. "failed"), delete_errors (answer a DeleteObjects request
  itself, without forwarding it, reporting every key as an AccessDenied
  error, so the objects stay), delay (forward as usual, "seconds" late),
  gather (hold each matching request until "parties" of them are held at
  once, or "seconds" pass, then forward; "gathered" in the counts says how
  many requests went out together: a sync point that shows a client
  sends them side by side, with no timing).
  A fault may also name what it applies to: "path" (the request's path,
  exactly), "query" (text the query string must hold) and "header" (an
  object of header name to value; the value "" means the header is absent),
  "path_has" (text the percent-decoded path must hold), "query_has" (the
  same for the query string), "element_over" (the
  longest decoded path element is longer) and "body_over" (Content-Length
  is larger). "count" -1 keeps a fault for every match.
  GET /__fault__   {"requests": N, "faults": M}   (counts since start)
  DELETE /__fault__ clears queued faults and counts.

A Location header that names the upstream (a GCS resumable session's
address) is given back naming the proxy, so that the requests it leads to
pass the proxy too, as a client that reaches the service through an
address keeps to the address it is given.

Requests in proxy form ("GET http://host/path") are served too, so the
proxy can stand in as the client's HTTP proxy; the last Proxy-Authorization
it saw is in the counts as "proxy_auth". CONNECT host:port opens a tunnel
to that address (an HTTPS proxy); tunnels are counted as "connects".

Request log, for counting requests by kind:
  GET /__fault__/log   [{"method", "path", "query", "headers": {lower-case
                        name: value}}, ...]   (every request since start)
  DELETE /__fault__/log clears it.

Usage: fault_proxy.py LISTEN_PORT UPSTREAM_PORT [CERT KEY]   (with a
certificate and key it speaks TLS)
"""
import http.client
import json
import re
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
FAULTS = []
STATS = {"requests": 0, "faults": 0, "proxy_auth": "", "connects": 0, "gathered": 0}
# Requests held by gather faults; a round ends when enough are held.
GATHERING = threading.Condition()
GATHER = {"held": 0, "round": 0}
UPSTREAM = 0
OWN_ORIGIN = ""  # the proxy's own "http://127.0.0.1:PORT"

CODES = {301: "PermanentRedirect", 429: "SlowDown", 500: "InternalError", 503: "SlowDown"}
REASONS = {200: "OK", 301: "Moved Permanently", 429: "Too Many Requests", 500: "Internal Server Error",
           503: "Service Unavailable"}


def gcs_error_body(status):
    """The GCS JSON API's error document."""
    reason = {429: "rateLimitExceeded", 503: "backendError"}.get(status, "backendError")
    return json.dumps({"error": {"code": status, "message": "injected",
                                 "errors": [{"reason": reason, "message": "injected"}]}}).encode()


def matches(fault, method, target, headers):
    if fault.get("method") not in (None, method):
        return False
    path, _, query = target.partition("?")
    if "path" in fault and fault["path"] != path:
        return False
    if "query" in fault and fault["query"] not in query:
        return False
    if "path_has" in fault and fault["path_has"] not in urllib.parse.unquote(path):
        return False
    if "query_has" in fault and fault["query_has"] not in urllib.parse.unquote(query):
        return False
    if "element_over" in fault and max(len(e) for e in urllib.parse.unquote(path).split("/")) <= fault["element_over"]:
        return False
    sent = {n.lower(): v for n, v in headers}
    if "body_over" in fault and int(sent.get("content-length", "0")) <= fault["body_over"]:
        return False
    for name, value in fault.get("header", {}).items():
        if sent.get(name.lower(), "") != value:
            return False
    return True


REQUEST_LOG = []


def log_request(method, target, headers):
    path, _, query = target.partition("?")
    with LOCK:
        REQUEST_LOG.append({"method": method, "path": path, "query": query,
                            "headers": {n.lower(): v for n, v in headers}})


def gather(fault):
    parties = int(fault.get("parties", 2))
    with GATHERING:
        GATHER["held"] += 1
        if GATHER["held"] >= parties:
            with LOCK:
                STATS["gathered"] += GATHER["held"]
            GATHER["held"] = 0
            GATHER["round"] += 1
            GATHERING.notify_all()
            return
        seen = GATHER["round"]
        if not GATHERING.wait_for(lambda: GATHER["round"] != seen, float(fault.get("seconds", 30))):
            GATHER["held"] -= 1  # alone too long: goes out by itself


def take_fault(method, target="/", headers=()):
    with LOCK:
        for i, f in enumerate(FAULTS):
            if matches(f, method, target, headers):
                if f.get("count", 1) >= 0:
                    f["count"] = f.get("count", 1) - 1
                    if f["count"] <= 0:
                        FAULTS.pop(i)
                STATS["faults"] += 1
                return dict(f)
    return None


def relocated(location):
    return re.sub(r"^https?://127\.0\.0\.1:%d(?=[/?]|$)" % UPSTREAM, OWN_ORIGIN, location)


class Handler(socketserver.StreamRequestHandler):
    def read_request(self):
        line = self.rfile.readline()
        if not line:
            return None
        method, target, _ = line.decode("latin-1").split(" ", 2)
        headers = []
        while True:
            h = self.rfile.readline().decode("latin-1")
            if h in ("\r\n", "\n", ""):
                break
            name, value = h.split(":", 1)
            headers.append((name.strip(), value.strip()))
        return method, target, headers

    def read_body(self, headers):
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        return self.rfile.read(length) if length else b""

    def reset(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def send(self, status, headers, body, head=False):
        out = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Status"))
        for name, value in headers:
            out += "%s: %s\r\n" % (name, value)
        self.wfile.write(out.encode("latin-1") + b"\r\n" + (b"" if head else body))
        self.wfile.flush()

    def control(self, method, body):
        with LOCK:
            if method == "POST":
                FAULTS.append(json.loads(body or b"{}"))
            elif method == "DELETE":
                FAULTS.clear()
                STATS["requests"] = STATS["faults"] = STATS["connects"] = STATS["gathered"] = 0
                STATS["proxy_auth"] = ""
            reply = json.dumps(STATS).encode()
        self.send(200, [("Content-Length", str(len(reply))), ("Content-Type", "application/json")], reply)

    def request_log(self, method):
        with LOCK:
            if method == "DELETE":
                REQUEST_LOG.clear()
            reply = json.dumps(REQUEST_LOG).encode()
        self.send(200, [("Content-Length", str(len(reply))), ("Content-Type", "application/json")], reply)

    def forward(self, method, target, headers, body):
        conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=60)
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        conn.endheaders(body if body else None)
        resp = conn.getresponse()
        data = b"" if method == "HEAD" else resp.read()
        out = [(n, v) for n, v in resp.getheaders() if n.lower() not in ("transfer-encoding", "connection")]
        out = [(n, relocated(v) if n.lower() == "location" else v) for n, v in out]
        if method != "HEAD":
            out = [(n, v) for n, v in out if n.lower() != "content-length"] + [("Content-Length", str(len(data)))]
        conn.close()
        return resp.status, out, data

    def tunnel(self, target):
        host, _, port = target.rpartition(":")
        upstream = socket.create_connection((host, int(port)), timeout=60)
        with LOCK:
            STATS["connects"] += 1
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join()
        upstream.close()

    def handle(self):
        while True:
            req = self.read_request()
            if req is None:
                return
            method, target, headers = req
            if method == "CONNECT":
                self.tunnel(target)
                return
            if target.startswith("http://"):
                target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
            for name, value in headers:
                if name.lower() == "proxy-authorization":
                    with LOCK:
                        STATS["proxy_auth"] = value
            headers = [(n, v) for n, v in headers if n.lower() not in ("proxy-authorization", "proxy-connection")]
            fault = None
            if not target.startswith("/__fault__"):
                with LOCK:
                    STATS["requests"] += 1
                log_request(method, target, headers)
                fault = take_fault(method, target, headers)
            if fault and fault["kind"] == "cut":
                length = sum(int(v) for n, v in headers if n.lower() == "content-length")
                self.rfile.read(length // 2)
                self.reset()
                return
            body = self.read_body(headers)
            if target.startswith("/__fault__/log"):
                self.request_log(method)
                continue
            if target.startswith("/__fault__"):
                self.control(method, body)
                continue
            if fault and fault["kind"] == "page":
                page = b"<!DOCTYPE html><html><body><h1>Welcome</h1></body></html>"
                self.send(int(fault.get("status", 200)), [("Content-Type", "text/html"),
                                                          ("Content-Length", str(len(page)))], page,
                          head=(method == "HEAD"))
                continue
            if fault and fault["kind"] == "status":
                status = int(fault.get("status", 503))
                xml = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code><Message>injected</Message>"
                       "</Error>" % fault.get("code", CODES.get(status, "InternalError"))).encode()
                out = [("Content-Type", "application/xml"), ("Content-Length", str(len(xml)))]
                if fault.get("body") == "gcs":  # the GCS JSON API's error document
                    xml = gcs_error_body(status)
                    out = [("Content-Type", "application/json; charset=UTF-8"), ("Content-Length", str(len(xml)))]
                if "retry_after" in fault:
                    out.append(("Retry-After", str(fault["retry_after"])))
                if "region" in fault:
                    out.append(("x-amz-bucket-region", fault["region"]))
                out += list(fault.get("headers", {}).items())
                self.send(status, out, xml, head=(method == "HEAD"))
                continue
            if fault and fault["kind"] == "delete_errors":
                keys = re.findall(rb"<Key>(.*?)</Key>", body or b"", re.S)
                xml = (b"<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult>" +
                       b"".join(b"<Error><Key>" + k + b"</Key><Code>AccessDenied</Code><Message>forged</Message></Error>"
                                for k in keys) + b"</DeleteResult>")
                self.send(200, [("Content-Type", "application/xml"), ("Content-Length", str(len(xml)))], xml)
                continue
            if fault and fault["kind"] == "stall" and fault.get("before_reply"):
                time.sleep(float(fault.get("seconds", 30)))
                return
            if fault and fault["kind"] == "delay":
                time.sleep(float(fault.get("seconds", 1)))
            if fault and fault["kind"] == "gather":
                gather(fault)
            status, out, data = self.forward(method, target, headers, body)
            if fault and fault["kind"] == "lost_reply":
                self.reset()
                return
            if fault and fault["kind"] == "copy_pending":
                state = fault.get("status", "pending")
                out = [(n, state if n.lower() == "x-ms-copy-status" else v) for n, v in out]
            if fault and fault["kind"] in ("reset", "stall"):
                self.send(status, out, data[: len(data) // 2])
                if fault["kind"] == "stall":
                    time.sleep(float(fault.get("seconds", 30)))
                self.reset()
                return
            self.send(status, out, data, head=(method == "HEAD"))


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 512  # hundreds of transfers may connect at once


def main():
    global UPSTREAM, OWN_ORIGIN
    UPSTREAM = int(sys.argv[2])
    OWN_ORIGIN = "%s://127.0.0.1:%d" % ("https" if len(sys.argv) > 4 else "http", int(sys.argv[1]))
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as server:
        if len(sys.argv) > 4:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(sys.argv[3], sys.argv[4])
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
