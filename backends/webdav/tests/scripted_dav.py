#!/usr/bin/env python3
"""A WebDAV server of canned answers, for the webdav backend's tests.

    scripted_dav.py PORT ROUTES.json REQUESTS.log

Listens on 127.0.0.1:PORT. A PROPFIND whose request target equals a key of
the routes answers with that route: "status" (default 207), "body" (or
"body0" for Depth 0 when present), "location" for a redirect, "stall": true
to send half of the body and then nothing more while the client waits.
"{origin}" in a body or location is http://127.0.0.1:PORT, "{port}" is PORT. Anything else is
404. Each request is logged as one JSON line: method, path, depth, body,
whether it carried credentials, the Host header and the client's port.
"""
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
        self.answer(405)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", PORT), Handler).serve_forever()
