#!/usr/bin/env python3
"""A scriptable HTTP/1.1 server on 127.0.0.1 for tests.

Usage:
    python3 http_fake.py --routes ROUTES.json [--log REQUESTS.jsonl]

It listens on an ephemeral port of 127.0.0.1 and prints "PORT <n>" as its
first line of standard output (testsupport::FakeServer reads it).

ROUTES.json is read again for every request, so a test may rewrite it while
the server runs to change later answers:

    {
      "routes": [
        {"method": "GET", "path": "/backend-api/wham/usage",
         "status": 200,
         "headers": [["Content-Type", "application/json"]],   # list of pairs or an object
         "json": {"plan_type": "plus"}},                       # or "body": "raw text"
        {"method": "POST", "path": "/v1/oauth/token",
         "sequence": [                                          # answered in turn,
           {"status": 500, "body": "oops"},                     # the last one repeats
           {"status": 200, "json": {"access_token": "a"}, "delay": 0.5}
         ]},
        {"method": "*", "path": "/hang", "delay": 30},          # "*" matches any method
        {"method": "GET", "path": "/drop", "close": true}       # close without answering
      ],
      "default": {"status": 404, "body": "not found"}           # optional
    }

An answer holds "status" (default 200), "headers", "body" (text) or "json"
(written compactly; Content-Type application/json is added unless given) or
"body_file" (the bytes of that file),
"delay" in seconds before answering, "close" to drop the connection
instead of answering, and "no_length" to send the body without a
Content-Length, ended by closing the connection. Paths match without the
query string.

Stalling peers, each holding the connection open until the client closes it
(or "hold" seconds, 600 by default, have passed), as a real server whose
host went to sleep would:

    "stall": "never"    read the request, then send nothing at all
    "stall": "hang"     send the status line, the headers (Content-Length of
                        the whole body) and the first half of the body, then
                        nothing more
    "stall": "trickle"  send the whole answer slowly: "bytes" (default 1)
                        every "every" seconds (default 2)

Every request is appended to REQUESTS.jsonl, one JSON object per line, before
the answer is sent:

    {"method": "GET", "path": "/x?y=1", "headers": [["Host", "..."], ...],
     "body": "...", "body_base64": "..."}

Headers are listed in the order the client sent them, with the client's
spelling; "body" is the body decoded as UTF-8 (invalid bytes replaced),
"body_base64" the exact bytes.
"""

import argparse
import base64
import http.server
import json
import select
import socketserver
import sys
import threading
import time

_lock = threading.Lock()
_counters = {}


def _load_routes(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _pick_answer(config, method, path):
    for index, route in enumerate(config.get("routes", [])):
        if route.get("path") != path:
            continue
        if route.get("method", "*") not in ("*", method):
            continue
        seq = route.get("sequence")
        if seq:
            with _lock:
                n = _counters.get(index, 0)
                _counters[index] = n + 1
            return seq[min(n, len(seq) - 1)]
        return route
    return config.get("default", {"status": 404, "body": "not found"})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "http_fake/1"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size_line = self.rfile.readline().strip()
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        body = self._read_body()
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
        }
        if self.server.log_path:
            with _lock, open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")

        config = _load_routes(self.server.routes_path)
        answer = _pick_answer(config, self.command, self.path.split("?", 1)[0])
        delay = float(answer.get("delay", 0))
        if delay > 0:
            time.sleep(delay)
        if answer.get("close"):
            self.close_connection = True
            return

        if answer.get("stall") == "never":
            self._hold(answer)
            return

        headers = answer.get("headers", [])
        if isinstance(headers, dict):
            headers = list(headers.items())
        if "json" in answer:
            payload = json.dumps(answer["json"], separators=(",", ":")).encode("utf-8")
            if not any(k.lower() == "content-type" for k, _ in headers):
                headers = headers + [["Content-Type", "application/json"]]
        elif "body_file" in answer:  # exact bytes of a file (images, archives)
            with open(answer["body_file"], "rb") as f:
                payload = f.read()
        else:
            payload = answer.get("body", "").encode("utf-8")

        stall = answer.get("stall")
        if stall in ("hang", "trickle"):
            self._stall(stall, answer, headers, payload)
            return

        self.send_response(int(answer.get("status", 200)))
        for k, v in headers:
            self.send_header(k, v)
        if answer.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(payload)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True  # the client stopped reading

    def _client_gone(self, timeout):
        """Waits up to `timeout` seconds; True once the client has closed."""
        readable, _, _ = select.select([self.connection], [], [], timeout)
        if not readable:
            return False
        try:
            return self.connection.recv(65536) == b""
        except OSError:
            return True

    def _hold(self, answer):
        self.close_connection = True
        end = time.monotonic() + float(answer.get("hold", 600))
        while time.monotonic() < end:
            if self._client_gone(0.2):
                return

    def _stall(self, stall, answer, headers, payload):
        self.close_connection = True
        head = [f"HTTP/1.1 {int(answer.get('status', 200))} Stalled\r\n"]
        head += [f"{k}: {v}\r\n" for k, v in headers]
        head.append(f"Content-Length: {len(payload)}\r\n\r\n")
        data = "".join(head).encode("latin-1") + payload
        try:
            if stall == "hang":
                self.connection.sendall(data[: len(data) - len(payload) // 2 - 1])
                self._hold(answer)
                return
            step, every = int(answer.get("bytes", 1)), float(answer.get("every", 2))
            end = time.monotonic() + float(answer.get("hold", 600))
            for at in range(0, len(data), step):
                self.connection.sendall(data[at:at + step])
                if self._client_gone(every) or time.monotonic() > end:
                    return
        except OSError:
            return  # the client went away

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.routes_path = args.routes
    server.log_path = args.log
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
