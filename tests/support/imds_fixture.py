#!/usr/bin/env python3
"""Loopback stand-in for the EC2 instance-metadata service.

Usage: imds_fixture.py PORT MODE   (MODE "token": session tokens work;
"legacy": PUT /latest/api/token answers 403, token-less GETs work)
GET /__stats__ gives {"token_puts": N, "token_gets": M, "plain_gets": K}.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODE = "token"
TOKEN = "fixture-session-token"
STATS = {"token_puts": 0, "token_gets": 0, "plain_gets": 0}
CREDS = {"Code": "Success", "Type": "AWS-HMAC", "AccessKeyId": "ASIAFIXTUREKEY",
         "SecretAccessKey": "fixture/secret/key", "Token": "fixture-role-session",
         "Expiration": "2099-01-01T00:00:00Z", "LastUpdated": "2026-01-01T00:00:00Z"}
PATHS = {"/latest/meta-data/iam/security-credentials/": "tavo-role",
         "/latest/meta-data/iam/security-credentials/tavo-role": json.dumps(CREDS),
         "/latest/meta-data/placement/region": "eu-west-3"}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", 0))
        if length:
            self.rfile.read(length)
        STATS["token_puts"] += 1
        if MODE == "legacy" or self.path != "/latest/api/token":
            self.reply(403, "")
        else:
            self.reply(200, TOKEN)

    def do_GET(self):
        if self.path == "/__stats__":
            self.reply(200, json.dumps(STATS))
            return
        token = self.headers.get("X-aws-ec2-metadata-token")
        if token is not None:
            STATS["token_gets"] += 1
            if token != TOKEN:
                self.reply(401, "")
                return
        else:
            STATS["plain_gets"] += 1
            if MODE == "token":
                self.reply(401, "")
                return
        if self.path in PATHS:
            self.reply(200, PATHS[self.path])
        else:
            self.reply(404, "")


def main():
    global MODE
    MODE = sys.argv[2]
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()


if __name__ == "__main__":
    main()
