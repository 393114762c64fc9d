#!/usr/bin/env python3
"""Stand-in for the Claude platform host's token endpoint during sign-in.

Answers every POST to /v1/oauth/token with a fixed status and body, after an
optional delay, and appends each request it saw (method, path, headers in
their order, body) as one JSON line to the --record file. Prints
"PORT <n>" first so the test knows where it listens (127.0.0.1 only).
With --drop it reads and records each request, then closes the connection
without a byte of answer, as a dropped link does.

Hostile answers: --access-token-bytes N answers 200 with an access_token of
N letters (a huge answer, made once and sent in pieces); --chunked sends the
body in chunked transfer coding, without Content-Length; --stall-after N
sends the headers (Content-Length of the whole body) and N bytes of the body,
then nothing more while the client stays; --trickle S sends the headers
(Content-Length of the whole body) and then one body byte every S seconds.
"""
import argparse
import json
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--status", type=int, default=200)
parser.add_argument("--body", default="")
parser.add_argument("--delay", type=float, default=0.0)
parser.add_argument("--record", default="")
parser.add_argument("--drop", action="store_true")
parser.add_argument("--access-token-bytes", type=int, default=0)
parser.add_argument("--chunked", action="store_true")
parser.add_argument("--stall-after", type=int, default=-1)
parser.add_argument("--trickle", type=float, default=0.0)
args = parser.parse_args()

BODY = args.body.encode("utf-8")
if args.access_token_bytes:
    BODY = (b'{"access_token":"' + b"a" * args.access_token_bytes +
            b'","refresh_token":"RT-HUGE","expires_in":28800,"token_type":"Bearer"}')
PIECE = 1 << 16


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        if args.record:
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps({
                    "method": "POST",
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body,
                }) + "\n")
        if args.delay:
            time.sleep(args.delay)
        if args.drop:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if self.path != "/v1/oauth/token":
            self.answer(404, '{"error":{"type":"not_found_error","message":"no such path"}}')
            return
        self.answer(args.status, BODY)

    def answer(self, status, data):
        if isinstance(data, str):
            data = data.encode("utf-8")
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            if args.chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if args.stall_after >= 0:
                self.wfile.write(data[:args.stall_after])
                self.wfile.flush()
                # Until the client gives up and closes.
                while self.connection.recv(1):
                    pass
                return
            if args.trickle:
                for at in range(len(data)):
                    self.wfile.write(data[at:at + 1])
                    self.wfile.flush()
                    time.sleep(args.trickle)
                return
            view = memoryview(data)
            for at in range(0, len(data), PIECE):
                piece = view[at:at + PIECE]
                if args.chunked:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
            if args.chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(f"PORT {server.server_address[1]}", flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
