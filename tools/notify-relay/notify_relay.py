#!/usr/bin/env python3
"""The change-notification relay: takes the encrypted messages that
senders PUT under /notify/ and streams them to the long-poll subscriptions
that receivers hold open under /subscribe/ on the same channel.

Requests:
  PUT /notify/<channel>/<db id>/<request id>/<token>
      body: one message (at most 65536 bytes, chunked or with a length).
      403 when the request id is not the CRC-32C of the shared prefix,
      the channel and the token; 2xx only once the message is accepted.
  GET /subscribe/<channel>/<db id>/<request id>/<token>[?hb=<seconds>]
      a stream of frames: a length prefix (the UTF-8-like form the clients
      decode) and a message; a lone 0x00 is a heartbeat, sent every hb
      seconds. A poll that stays idle for --poll-seconds ends; without
      heartbeats an idle poll that delivered nothing answers 504.

A message goes to every open subscription of its channel except those of
the sender's own database identifier (all of them: the programs of one
machine share it). A subscriber that polled before and is between polls
gets what arrived meanwhile (at most --backlog messages,
none older than --backlog-seconds: receivers drop older events anyway)
when it polls again. The relay binds to loopback unless told otherwise:
it authenticates nobody, and the request identifier proves only that the
client knows the shared prefix.

Python 3 standard library only.
"""
import argparse
import json
import re
import sys
import threading
import time
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Shared with the clients (notify/NotificationUri.h).
ID_PREFIX = b"tavoNtf1"
MAX_MESSAGE = 65536
# Receivers drop events older than this (WireFormat.h).
MAX_AGE_SECONDS = 120.0


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _crc32c_table()


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = _TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def request_id(channel, token):
    return str(crc32c(ID_PREFIX + channel.encode() + token.encode()))


def length_prefix(n):
    if n < 128:
        return bytes([n])
    if n < 2176:
        v = n - 128
        return bytes([0xC0 | (v >> 6), 0x80 | (v & 0x3F)])
    if n < 67712:
        v = n - 2176
        return bytes([0xE0 | (v >> 12), 0x80 | ((v >> 6) & 0x3F), 0x80 | (v & 0x3F)])
    v = n - 67712
    return bytes([0xF0 | (v >> 18), 0x80 | ((v >> 12) & 0x3F), 0x80 | ((v >> 6) & 0x3F), 0x80 | (v & 0x3F)])


PATH = re.compile(r"^/(notify|subscribe)/([0-9a-f]{64})/([0-9]+)/([0-9]+)/([0-9a-f]+)$")


class Subscriber:
    """What the polls of one (channel, db id) pair have not received yet."""

    def __init__(self, backlog):
        self.backlog_size = backlog
        # (arrival time, message) that came while no poll was open
        self.backlog = deque(maxlen=backlog)
        self.polls = []  # one queue of (arrival time, message) per open poll
        self.cond = threading.Condition()

    def open_poll(self):
        """A new poll's queue, holding the backlog; call with cond held."""
        queue = deque(self.backlog, maxlen=self.backlog_size)
        self.backlog.clear()
        self.polls.append(queue)
        return queue

    def close_poll(self, queue):
        """What the last poll did not send waits for the next; cond held."""
        # By identity: deques compare by content, so remove() would take
        # the first empty queue, perhaps a live poll's, which would then
        # get nothing more while the ended poll's queue stayed listed.
        self.polls = [q for q in self.polls if q is not queue]
        if not self.polls:
            self.backlog.extend(queue)


class Relay:
    def __init__(self, backlog, record, backlog_seconds=MAX_AGE_SECONDS):
        self.lock = threading.Lock()
        self.subscribers = {}  # (channel, db id) -> Subscriber
        self.backlog = backlog
        self.backlog_seconds = backlog_seconds
        self.record = record
        self.record_lock = threading.Lock()

    def subscriber(self, channel, db):
        with self.lock:
            key = (channel, db)
            if key not in self.subscribers:
                self.subscribers[key] = Subscriber(self.backlog)
            return self.subscribers[key]

    def publish(self, channel, db, body):
        with self.lock:
            targets = [s for (c, d), s in self.subscribers.items() if c == channel and d != db]
        now = time.monotonic()
        for s in targets:
            with s.cond:
                # Every open poll of the pair gets it: the programs of one
                # machine share its database identifier.
                for queue in s.polls or [s.backlog]:
                    queue.append((now, body))
                s.cond.notify_all()
        if self.record:
            line = json.dumps({"channel": channel, "db": db, "body": body.hex()})
            with self.record_lock, open(self.record, "a") as f:
                f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    relay = None
    poll_seconds = 30.0

    def log_message(self, fmt, *args):  # quiet unless asked
        if self.server.verbose:
            sys.stderr.write("notify-relay: " + (fmt % args) + "\n")

    def reply(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def parse(self, kind):
        path, _, query = self.path.partition("?")
        m = PATH.match(path)
        if not m or m.group(1) != kind:
            return None, None
        channel, db, rid, token = m.group(2), m.group(3), m.group(4), m.group(5)
        if request_id(channel, token) != rid:
            return "forbidden", None
        return (channel, db), query

    def read_body(self):
        """The request body, or None when it is too long or malformed."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                line = self.rfile.readline(100)
                try:
                    size = int(line.split(b";")[0].strip(), 16)
                except ValueError:
                    return None
                if size == 0:
                    while self.rfile.readline(1000) not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                if len(body) + size > MAX_MESSAGE:
                    return None
                body += self.rfile.read(size)
                self.rfile.readline(10)
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length > MAX_MESSAGE:
            return None
        return self.rfile.read(length)

    def do_PUT(self):
        target, _ = self.parse("notify")
        body = self.read_body()
        if target is None:
            return self.reply(404)
        if target == "forbidden":
            return self.reply(403)
        if body is None:
            self.close_connection = True
            return self.reply(413)
        if len(body) < 30:
            return self.reply(400)
        self.relay.publish(target[0], target[1], body)
        self.reply(204)

    def do_GET(self):
        target, query = self.parse("subscribe")
        if target is None:
            return self.reply(404)
        if target == "forbidden":
            return self.reply(403)
        hb = None
        m = re.search(r"(?:^|&)hb=([0-9]+)", query or "")
        if m and int(m.group(1)) > 0:
            hb = int(m.group(1))
        sub = self.relay.subscriber(*target)
        with sub.cond:
            queue = sub.open_poll()
        try:
            self.stream(sub, queue, hb)
        finally:
            with sub.cond:
                sub.close_poll(queue)

    def stream(self, sub, queue, hb):
        deadline = time.monotonic() + self.poll_seconds
        started = False

        def start():
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()

        def chunk(data):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        if hb:
            start()
            started = True
        next_hb = time.monotonic() + (hb or 0)
        while True:
            with sub.cond:
                now = time.monotonic()
                wait = deadline - now
                if hb:
                    wait = min(wait, next_hb - now)
                if not queue and wait > 0:
                    sub.cond.wait(wait)
                oldest = time.monotonic() - self.relay.backlog_seconds
                messages = [body for (arrived, body) in queue if arrived >= oldest]
                queue.clear()
            try:
                if messages and not started:
                    start()
                    started = True
                for body in messages:
                    chunk(length_prefix(len(body)) + body)
                if hb and time.monotonic() >= next_hb:
                    chunk(b"\x00")
                    next_hb = time.monotonic() + hb
            except OSError:
                return
            if time.monotonic() >= deadline:
                break
        if started:
            try:
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
        else:
            self.reply(504)


def main(argv=None):
    p = argparse.ArgumentParser(description="Relays change-notification messages to subscribers.")
    p.add_argument("--host", default="127.0.0.1", help="address to bind (default: loopback only)")
    p.add_argument("--port", type=int, default=8089, help="port (0: any free port, printed on standard output)")
    p.add_argument("--backlog", type=int, default=1000, help="messages kept for a subscriber between polls")
    p.add_argument("--backlog-seconds", type=float, default=MAX_AGE_SECONDS,
                   help="oldest message kept for a subscriber between polls")
    p.add_argument("--poll-seconds", type=float, default=30.0, help="longest time one poll stays open")
    p.add_argument("--record", help="append every accepted message to this file, one JSON line each")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args(argv)
    Handler.relay = Relay(args.backlog, args.record, args.backlog_seconds)
    Handler.poll_seconds = args.poll_seconds
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.verbose = args.verbose
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
