#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A WebDAV server of canned answers, for the webdav backend's tests.

    scripted_dav.py PORT ROUTES.json REQUESTS.log

Listens on 127.0.0.1:PORT. A PROPFIND whose request target equals a key of
the routes answers with that route: "status" (default 207), "body" (or
"body0" for Depth 0 when present), "location" for a redirect, "stall": true
to send half of the body and then nothing more while the client waits.
"{origin}" in a body or location is http://127.0.0.1:PORT, "{port}" is PORT. Anything else is
404. Each request is logged as one JSON line: method, path, depth, body,
whether it carried credentials and the Authorization header itself (this
is the test's own peer: what it received is what the test checks), the
Host header and the client's port.

A GET of a route with "size" serves that many bytes, byte i being i % 251:
one range "bytes=N-" or "bytes=N-M" answers 206 (416 from the end on)
unless "ranges": false (then 200 with the whole file); "range_start" sends
another range's Content-Range; "stall_after": N sends N bytes of the answer
and then nothing more; "piece": N writes the body N bytes at a time (65536),
"gap_ms": M sleeps M ms between pieces; "get_location" answers "get_status"
(302) with that Location instead. A GET is logged with its Range header.

Answers that end short or run long: "cap": N answers a range with at most
N bytes (its Content-Range saying so); "close_after": N answers without a
Content-Length and closes the connection after N bytes; "cut_after": N
sends the whole range's Content-Length and closes after N bytes; "empty_206": true
answers 206 with the range's Content-Range and no body; "busy": TEXT
answers 200 with that page; "endless": true sends no Content-Length and
bytes without end (until the client closes); "extra": TEXT writes TEXT on
the kept connection 100 ms after the body (and logs {"method": "EXTRA"}
once it is written).
"""
import re
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
ROUTES = json.load(open(sys.argv[2], encoding="utf-8"))
LOG = open(sys.argv[3], "a", encoding="utf-8")
LOCK = threading.Lock()
ORIGIN = "http://127.0.0.1:%d" % PORT


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # many short answers in a row: no 40 ms wait for each

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PROPFIND(self):
        length = int(self.headers.get("Content-Length") or 0)
        request_body = self.rfile.read(length).decode("utf-8", "replace")
        depth = self.headers.get("Depth", "")
        with LOCK:
            LOG.write(json.dumps({
                "method": "PROPFIND", "path": self.path, "depth": depth, "body": request_body,
                "auth": self.headers.get("Authorization") is not None,
                "authorization": self.headers.get("Authorization", ""),
                "host": self.headers.get("Host", ""), "peer": self.client_address[1],
            }) + "\n")
            LOG.flush()
        route = ROUTES.get(self.path)
        if route is None:
            return self.answer(404)
        status = route.get("status", 207)
        if "location" in route:
            return self.answer(status, b"", [("Location", route["location"].replace("{origin}", ORIGIN).replace("{port}", str(PORT)))])
        key = "body0" if depth == "0" and "body0" in route else "body"
        body = route.get(key, "").replace("{origin}", ORIGIN).replace("{port}", str(PORT)).encode("utf-8")
        headers = [("Content-Type", "application/xml; charset=utf-8")]
        if route.get("stall") and key == "body":
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body) + 100000))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(60)
            return
        self.answer(status, body, headers)

    def do_GET(self):
        rng = self.headers.get("Range", "")
        with LOCK:
            LOG.write(json.dumps({"method": "GET", "path": self.path, "range": rng,
                                  "authorization": self.headers.get("Authorization", ""),
                                  "peer": self.client_address[1]}) + "\n")
            LOG.flush()
        route = ROUTES.get(self.path)
        if route is not None and "get_location" in route:
            where = route["get_location"].replace("{origin}", ORIGIN).replace("{port}", str(PORT))
            return self.answer(route.get("get_status", 302), b"", [("Location", where)])
        if route is None or "size" not in route:
            return self.answer(404)
        size = route["size"]
        if "busy" in route:
            return self.answer(200, route["busy"].encode("utf-8"), [("Content-Type", "text/plain")])
        status, start, end = 200, 0, size
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng)
        if m and route.get("ranges", True):
            start = int(m.group(1))
            if start >= size:
                return self.answer(416, b"", [("Content-Range", "bytes */%d" % size)])
            end = min(size, int(m.group(2)) + 1) if m.group(2) else size
            status = 206
            if "cap" in route:
                end = min(end, start + route["cap"])
        headers = [("Content-Type", "application/octet-stream")]
        if status == 206:
            shown = route.get("range_start", start)
            headers.append(("Content-Range", "bytes %d-%d/%d" % (shown, end - 1, size)))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        close_after = route.get("close_after")
        endless = route.get("endless", False)
        if close_after is not None or endless:
            self.send_header("Connection", "close")
            self.close_connection = True
            if endless:
                end = 1 << 62
            else:
                end = min(end, start + close_after)
        elif route.get("empty_206") and status == 206:
            self.send_header("Content-Length", "0")
            end = start
        else:
            self.send_header("Content-Length", str(end - start))
            if "cut_after" in route:
                self.close_connection = True
                end = min(end, start + route["cut_after"])
        self.end_headers()
        pattern = bytes(range(251))
        stall = route.get("stall_after")
        piece = route.get("piece", 65536)
        gap = route.get("gap_ms", 0) / 1000.0
        try:
            at = start
            while at < end:
                if gap and at > start:
                    time.sleep(gap)
                n = min(end - at, piece)
                if stall is not None:
                    n = min(n, max(0, start + stall - at))
                    if n == 0:
                        time.sleep(60)
                        return
                first = at % 251
                chunk = (pattern[first:] + pattern * (n // 251 + 1))[:n]
                self.wfile.write(chunk)
                at += n
            if "extra" in route:
                self.wfile.flush()
                time.sleep(0.1)
                self.wfile.write(route["extra"].encode("utf-8"))
                self.wfile.flush()
                with LOCK:
                    LOG.write(json.dumps({"method": "EXTRA", "path": self.path}) + "\n")
                    LOG.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", PORT), Handler).serve_forever()
