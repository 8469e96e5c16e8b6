#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A scripted media server for the upnp backend's tests: a device
description and a ContentDirectory that answers Browse from fixed
containers, some of them hostile. Usage: scripted_upnp.py PORT LOG.
Serves 127.0.0.1 only and announces nothing.
An optional third argument is the port of another scripted server on
127.0.0.1: descriptions, resources and redirects that name it stand for a
second origin (its own log shows whether it was asked; 0 for none). An
optional fourth is a PEM file with a certificate and its key: the server
then speaks TLS."""
import http.server
import re
import ssl
import sys
import time
from xml.sax.saxutils import escape

PORT = int(sys.argv[1])
LOG = sys.argv[2]
ORIGIN = "http://127.0.0.1:%d" % PORT
OTHER = "http://127.0.0.1:%s" % (sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] != "0" else "9")
TLS = sys.argv[4] if len(sys.argv) > 4 else ""

DESC = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">%s<device><serviceList>
<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType><controlURL>/cm</controlURL></service>
<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType><controlURL>%s</controlURL></service>
</serviceList></device></root>"""

DESCRIPTIONS = {
    "/desc.xml": DESC % ("", "ctl"),
    # Relative to URLBase, which names the same host.
    "/base.xml": DESC % ("<URLBase>%s/sub/</URLBase>" % ORIGIN, "../ctl"),
    "/elsewhere.xml": DESC % ("<URLBase>http://other.invalid:%d/</URLBase>" % PORT, "/ctl"),
    "/absolute-elsewhere.xml": DESC % ("", "http://other.invalid/ctl"),
    "/dtd.xml": '<?xml version="1.0"?><!DOCTYPE root [<!ENTITY x "ctl">]>' + (DESC % ("", "&x;"))[21:],
    "/no-cd.xml": '<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device/></root>',
    # The root and 64 elements nested in it: 65 deep, one past the bound.
    "/deep.xml": (DESC % ("", "ctl")).replace("</root>", "<x>" * 64 + "</x>" * 64 + "</root>"),
    # The root and 63 elements in it: as deep as allowed.
    "/deep64.xml": (DESC % ("", "ctl")).replace("</root>", "<x>" * 63 + "</x>" * 63 + "</root>"),
    # Control URLs on the device's host that are still refused, and one on
    # another port of that host (allowed: the host is what counts).
    "/creds-control.xml": DESC % ("", "http://user:pw@127.0.0.1:%d/ctl" % PORT),
    "/https-control.xml": DESC % ("", "https://127.0.0.1:%d/ctl" % PORT),
    "/other-port.xml": DESC % ("", OTHER + "/ctl"),
}


def padded(doc, length):
    # doc grown to exactly length bytes by a comment before its end.
    pad = length - len(doc) - len("<!---->")
    return doc.replace("</root>", "<!--%s--></root>" % ("x" * pad))


# A description of exactly the size allowed, and one a byte longer.
DESCRIPTIONS["/mib.xml"] = padded(DESC % ("", "ctl"), 1 << 20)
DESCRIPTIONS["/over-mib.xml"] = padded(DESC % ("", "ctl"), (1 << 20) + 1)


def resource(url, size=None):
    return '<res%s protocolInfo="http-get:*:audio/ogg:*">%s</res>' % (
        ' size="%d"' % size if size is not None else "", escape(url))


def item(oid, title, res=None, size=None, date=None, year=None, more=""):
    inner = "<dc:title>%s</dc:title>" % escape(title)
    if year:
        inner += "<upnp:originalYear>%s</upnp:originalYear>" % year
    if date:
        inner += "<dc:date>%s</dc:date>" % date
    if res is not None:
        inner += resource(res, size)
    inner += more
    return '<item id="%s" parentID="x" restricted="1">%s</item>' % (escape(oid), inner)


def container(oid, title):
    return '<container id="%s" parentID="0" restricted="1"><dc:title>%s</dc:title></container>' % (
        escape(oid), escape(title))


CONTENT = b"0123456789abcdefghijklmnopqrstuvwxyz" * 30
# A larger resource whose bytes do not repeat at any short period, so that a
# byte taken from the wrong place shows.
PATTERN = bytes((i * 131 + (i >> 8) * 7 + (i >> 16)) & 0xFF for i in range(300000))
# 32 MiB whose every 4-byte word is its own index (little-endian), made
# when first asked for.
BIG_SIZE = 32 << 20
BIG = []


def big():
    if not BIG:
        import array
        words = array.array("I", range(BIG_SIZE // 4))
        if sys.byteorder != "little":
            words.byteswap()
        BIG.append(words.tobytes())
    return BIG[0]


shorts = [0]
broken = [0]
ROOT = [
    container("dtd", "Dtd"), container("silent", "Silent"), container("many", "Many"),
    container("gone", "Gone"), container("changing", "Changing"), container("dated", "Dated"),
    container("walk", "Walk"), container("deep64", "Deep64"), container("deep65", "Deep65"),
    container("more", "More"),
    item("s1", "Song", ORIGIN + "/media/song", len(CONTENT), "1977-03-04"),
    item("s2", "Song", ORIGIN + "/media/song", len(CONTENT)),
    item("s3", "Song (2)", ORIGIN + "/media/song", len(CONTENT)),
    item("s4", "Song", ORIGIN + "/media/song", len(CONTENT)),
    item("foreign", "Foreign", "http://other.invalid:%d/media/song" % PORT, 5),
    item("creds", "Credentials", "http://user:pw@127.0.0.1:%d/media/song" % PORT, 5),
    item("plain", "A/B", ORIGIN + "/media/a b", 3),
    item("empty", ""),
]
MANY = [item("m%d" % i, "M%d" % i) for i in range(10)]
CHANGING = [item("c%d" % i, "C%d" % i) for i in range(6)]
# The year of the original release comes first, then the date's; a year
# that is no year is passed over.
DATED = [
    item("d1", "Both", date="1999-01-02", year="1971"),
    item("d2", "Date only", date="2004-05-06"),
    item("d3", "Year only", year="1968"),
    item("d4", "Not a year", date="1985-07-08", year="n/a"),
    item("d5", "Neither"),
]
# A tree to walk: two folders below Walk, and items whose resources differ
# in size and URL (the first one counts).
FIXED = {
    "walk": [
        container("inner", "Inner"), container("other", "Other"),
        item("two", "Two", ORIGIN + "/media/first", 11, more=resource(ORIGIN + "/media/second", 22)),
        item("later", "Later", ORIGIN + "/media/first", more=resource(ORIGIN + "/media/second", 22)),
    ],
    "inner": [item("x", "x", ORIGIN + "/media/song", 1), item("y", "y", ORIGIN + "/media/song", 2)],
    "other": [item("z", "z", ORIGIN + "/media/song", 3)],
    # Objects nested 64 deep in the Result (DIDL-Lite, the item and 62
    # more elements), the parser's bound, and one deeper.
    "deep64": [item("d64", "Deep", more="<x>" * 62 + "</x>" * 62)],
    "deep65": [item("d65", "Deep", more="<x>" * 63 + "</x>" * 63)],
}
# Containers under More: origins and reads, the parsers' limits, paging
# without a total, an envelope at its nesting bound, answers that stall.
LONG_URL = ORIGIN + "/media/song?"
FIXED.update({
    "more": [container(c, c.capitalize()) for c in (
        "origins", "limits", "unknown", "soap64", "soap65", "stall", "later", "big", "churn", "huge", "huge1", "broken", "long",
        "trickle", "slowread", "ten", "tenshort")],
    "origins": [
        item("port", "Port", OTHER + "/media/song", len(CONTENT)),
        item("scheme", "Scheme", "https://127.0.0.1:%d/media/song" % PORT, len(CONTENT)),
        item("user", "User", "http://user@127.0.0.1:%d/media/song" % PORT, len(CONTENT)),
        item("upper", "Upper", "HTTP://127.0.0.1:%d/media/song" % PORT, len(CONTENT)),
        item("moved", "Moved", ORIGIN + "/media/moved", len(CONTENT)),
        item("whole", "Whole", ORIGIN + "/media/whole", len(PATTERN)),
        item("extra", "Extra", ORIGIN + "/media/extra", len(PATTERN)),
        item("silent", "Silent", ORIGIN + "/media/silent", len(PATTERN)),
        item("stall", "Stall", ORIGIN + "/media/stall", len(PATTERN)),
        # Reads judged: a range from byte 0 whatever was asked, answers
        # short or empty before the known end, a whole-file answer that
        # stops early, a large resource whose server ignores ranges.
        item("zero", "Zero", ORIGIN + "/media/zero", len(PATTERN)),
        item("short", "Short", ORIGIN + "/media/short", len(PATTERN)),
        item("hollow", "Hollow", ORIGIN + "/media/hollow", len(PATTERN)),
        item("page", "Page", ORIGIN + "/media/page", len(PATTERN)),
        item("big", "Big", ORIGIN + "/media/big?token=sekrit", BIG_SIZE),
        item("broken", "Broken", ORIGIN + "/media/broken", BIG_SIZE),
        item("unsized", "Unsized", ORIGIN + "/media/song"),
    ],
    # Each kept text at its bound and one past, one past first and later.
    "limits": [
        item("i" * 1025, "IdOver"),
        item("i" * 1024, "IdAt"),
        item("t1", "T" * 4097),
        item("t2", "T" * 4096),
        item("u1", "UrlOver", LONG_URL + "x" * (8193 - len(LONG_URL)), len(CONTENT)),
        item("u2", "UrlAt", LONG_URL + "x" * (8192 - len(LONG_URL)), len(CONTENT)),
        item("j" * 1025, "IdOver2"),
        item("t3", "Last"),
    ],
    "unknown": [item("k%d" % i, "K%d" % i) for i in range(5)],
    "soap64": [item("s64", "S")],
    "soap65": [item("s65", "S")],
    "stall": [item("st%d" % i, "St%d" % i) for i in range(4)],
    "later": [item("l%d" % i, "L%d" % i) for i in range(4)],
    # 2,500 children and, in the first page of 1,000, an object without an
    # id that is passed over but takes its place.
    "big": [item("b%d" % i, "B%d" % i) for i in range(10)]
    + ['<item parentID="big" restricted="1"><dc:title>No id</dc:title></item>']
    + [item("b%d" % i, "B%d" % i) for i in range(10, 2500)],
    "churn": [item("h%d" % i, "H%d" % i) for i in range(40)],
    # A Browse whose answer's head comes a byte every 500 ms, and a
    # resource whose read's answer does.
    "trickle": [item("tr%d" % i, "Tr%d" % i) for i in range(3)],
    "slowread": [item("slow", "Slow", ORIGIN + "/media/trickle", len(CONTENT))],
    # 10,000 children, served as asked ("ten") or at most 300 per answer.
    "ten": [item("t%05d" % i, "T%05d" % i) for i in range(10000)],
    # 1,200 children each holding an id and a resource URL at their bounds
    # (1,024 and 8,192 bytes): two pages of a walk.
    "long": [item("%04d" % i + "i" * 1020, "L%d" % i, (LONG_URL + "n%04d" % i).ljust(8192, "x"), len(CONTENT))
             for i in range(1200)],
})
updates = [0]


def envelope(objects, returned, total, update, inner=""):
    didl = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">%s</DIDL-Lite>' % "".join(objects))
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><u:BrowseResponse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
            '<Result>%s</Result><NumberReturned>%d</NumberReturned><TotalMatches>%d</TotalMatches>'
            '<UpdateID>%d</UpdateID>%s</u:BrowseResponse></s:Body></s:Envelope>' % (
                escape(didl), returned, total, update, inner))


FAULT = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>'
         '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
         '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>701</errorCode>'
         '<errorDescription>No such object</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>')


def log(text):
    with open(LOG, "a") as f:
        f.write(text + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in separate writes: without this, the body of
    # an answer on a kept connection waits for the client's delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.fresh = True

    def note_connection(self):
        # Once per connection that carries a request (the start's probe
        # carries none).
        if self.fresh:
            self.fresh = False
            log("CONNECTION")

    def send(self, status, body, ctype="text/xml; charset=\"utf-8\"", extra=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def stall(self, status, body, ctype="text/xml; charset=\"utf-8\"", extra=None):
        # The headers and the first half of the body, a piece every 100 ms
        # for 2 s, then nothing for 15 s, then the connection is closed.
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.flush()
        half = len(body) // 2
        for i in range(20):
            time.sleep(0.1)
            self.wfile.write(body[half * i // 20:half * (i + 1) // 20])
            self.wfile.flush()
        log("STALLED")
        time.sleep(15)
        self.close_connection = True

    def trickle(self, status, body, ctype="text/xml; charset=\"utf-8\"", extra=None):
        # The head with 8 header lines sent one every 500 ms (4 s in all,
        # never 500 ms without bytes), then the body at once.
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.flush_headers()
        for i in range(8):
            self.wfile.flush()
            time.sleep(0.5)
            self.wfile.write(b"X-Slow-%d: z\r\n" % i)
        self.wfile.write(b"\r\n" + data)
        self.wfile.flush()
        log("TRICKLED")

    def ranged(self, data):
        m = re.match(r"bytes=(\d+)-(\d+)$", self.headers.get("Range", ""))
        if not m:
            return None
        a, b = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
        return a, b

    def do_GET(self):
        self.note_connection()
        log("GET %s %s" % (self.path, self.headers.get("Range", "")))
        path = self.path.split("?")[0]
        if self.path == "/redirect.xml":
            return self.send(302, "moved", extra={"Location": OTHER + "/desc.xml"})
        if self.path == "/stall.xml":
            return self.stall(200, DESCRIPTIONS["/desc.xml"].encode())
        if path == "/media/moved":
            return self.send(302, "moved", extra={"Location": OTHER + "/media/song"})
        if path == "/media/whole":
            # Ranges ignored: the whole resource, in the pieces the socket takes.
            return self.send(200, PATTERN, "audio/ogg")
        if path == "/media/extra":
            # 206, but from the start of the range to the end of the resource.
            a, _ = self.ranged(PATTERN)
            return self.send(206, PATTERN[a:], "audio/ogg",
                             {"Content-Range": "bytes %d-%d/%d" % (a, len(PATTERN) - 1, len(PATTERN))})
        if path == "/media/zero":
            # 206 with the bytes from 0, whatever range was asked.
            a, b = self.ranged(PATTERN)
            return self.send(206, PATTERN[:b - a + 1], "audio/ogg",
                             {"Content-Range": "bytes 0-%d/%d" % (b - a, len(PATTERN))})
        if path == "/media/short":
            # Every other answer an empty 206, the others at most 100,000
            # bytes, each with its true Content-Range.
            a, b = self.ranged(PATTERN)
            shorts[0] += 1
            if shorts[0] % 2:
                return self.send(206, b"", "audio/ogg",
                                 {"Content-Range": "bytes %d-%d/%d" % (a, b, len(PATTERN))})
            b = min(b, a + 99999)
            return self.send(206, PATTERN[a:b + 1], "audio/ogg",
                             {"Content-Range": "bytes %d-%d/%d" % (a, b, len(PATTERN))})
        if path == "/media/hollow":
            # Always an empty 206 for the range asked.
            a, b = self.ranged(PATTERN)
            return self.send(206, b"", "audio/ogg", {"Content-Range": "bytes %d-%d/%d" % (a, b, len(PATTERN))})
        if path == "/media/page":
            # Ranges ignored, and the whole file cut at 65,536 bytes.
            return self.send(200, PATTERN[:65536], "audio/ogg")
        if path in ("/media/big", "/media/broken"):
            # Ranges ignored; the bytes the socket took are logged once the
            # answer ends or the client goes away. The first answer of
            # /media/broken stops after 8 MiB and closes its connection.
            data = big()
            cut = len(data)
            if path == "/media/broken":
                broken[0] += 1
                cut = 8 << 20 if broken[0] == 1 else cut
            self.send_response(200)
            self.send_header("Content-Type", "audio/ogg")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            sent = 0
            try:
                for at in range(0, cut, 1 << 16):
                    self.wfile.write(data[at:at + (1 << 16)])
                    sent += min(1 << 16, len(data) - at)
                self.wfile.flush()
            except OSError:
                self.close_connection = True
            if cut < len(data):
                self.close_connection = True
            log("SENT %d" % sent)
            return None
        if path == "/media/silent":
            time.sleep(30)
            return self.send(404, "no")
        if path == "/media/stall":
            a, b = self.ranged(PATTERN)
            return self.stall(206, PATTERN[a:b + 1], "audio/ogg",
                              {"Content-Range": "bytes %d-%d/%d" % (a, b, len(PATTERN))})
        if self.path == "/trickle.xml":
            return self.trickle(200, DESCRIPTIONS["/desc.xml"])
        if path == "/media/trickle":
            a, b = self.ranged(CONTENT)
            return self.trickle(206, CONTENT[a:b + 1], "audio/ogg",
                                {"Content-Range": "bytes %d-%d/%d" % (a, b, len(CONTENT))})
        if self.path == "/silent.xml":
            # Accepted, never answered (within any test's time).
            time.sleep(30)
            return self.send(200, DESCRIPTIONS["/desc.xml"])
        if self.path in DESCRIPTIONS:
            return self.send(200, DESCRIPTIONS[self.path])
        if path == "/media/song":
            m = re.match(r"bytes=(\d+)-(\d+)$", self.headers.get("Range", ""))
            if not m:
                return self.send(200, CONTENT, "audio/ogg")
            a, b = int(m.group(1)), min(int(m.group(2)), len(CONTENT) - 1)
            if a >= len(CONTENT):
                return self.send(416, b"", "audio/ogg")
            return self.send(206, CONTENT[a:b + 1], "audio/ogg",
                             {"Content-Range": "bytes %d-%d/%d" % (a, b, len(CONTENT))})
        self.send(404, "no")

    def do_POST(self):
        self.note_connection()
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        oid = re.search(r"<ObjectID>(.*?)</ObjectID>", body).group(1)
        start = int(re.search(r"<StartingIndex>(\d+)", body).group(1))
        count = int(re.search(r"<RequestedCount>(\d+)", body).group(1))
        log("BROWSE %s %d %d" % (oid, start, count))
        if self.path != "/ctl":
            return self.send(404, "no")
        if oid == "0":
            part = ROOT[start:start + count]
            return self.send(200, envelope(part, len(part), len(ROOT), 7))
        if oid == "dtd":
            doc = envelope([], 0, 0, 0).replace("<Result>", "<Result>" + escape('<!DOCTYPE x [<!ENTITY a "b">]>'))
            return self.send(200, doc)
        if oid == "silent":
            time.sleep(30)
            return self.send(200, envelope([], 0, 0, 0))
        if oid == "many":
            # Every child from start on, whatever count was asked for.
            part = MANY[start:]
            return self.send(200, envelope(part, len(part), len(MANY), 1))
        if oid == "dated":
            part = DATED[start:start + count]
            return self.send(200, envelope(part, len(part), len(DATED), 3))
        if oid == "unknown":
            # A server that does not know the total says 0.
            part = FIXED[oid][start:start + count]
            return self.send(200, envelope(part, len(part), 0, 2))
        if oid in ("soap64", "soap65"):
            # Envelope, Body, BrowseResponse and 61 (62) more: 64 (65) deep.
            n = 61 if oid == "soap64" else 62
            return self.send(200, envelope(FIXED[oid], 1, 1, 1, "<x>" * n + "</x>" * n))
        if oid == "broken":
            # A failed status whose body is no SOAP fault.
            return self.send(500, "<html><body>Internal Server Error", "text/html")
        if oid in ("huge", "huge1"):
            # An answer of exactly 256 MiB (the bound), or a byte more:
            # white space before the envelope's end, with an empty element
            # every 32 KiB (so the parser never holds the input back).
            head, tail = envelope(FIXED["unknown"][:1], 1, 1, 1).encode().split(b"</s:Envelope>")
            tail = b"</s:Envelope>" + tail
            pad = (256 << 20) + (oid == "huge1") - len(head) - len(tail)
            block = b" " * 32764 + b"<p/>"
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(head) + pad + len(tail)))
            self.end_headers()
            self.wfile.write(head)
            for _ in range(pad // len(block)):
                self.wfile.write(block)
            self.wfile.write(b" " * (pad % len(block)) + tail)
            return None
        if oid == "tenshort":
            part = FIXED["ten"][start:start + min(count, 300)]
            return self.send(200, envelope(part, len(part), len(FIXED["ten"]), 8))
        if oid == "later" and start == 0:
            # At most 2 children per answer, whatever was asked: the second
            # page is a Browse of its own.
            part = FIXED[oid][:min(count, 2)]
            return self.send(200, envelope(part, len(part), len(FIXED[oid]), 4))
        if oid == "stall" or (oid == "later" and start > 0):
            part = FIXED[oid][start:start + count]
            return self.stall(200, envelope(part, len(part), len(FIXED[oid]), 4).encode())
        if oid == "trickle":
            part = FIXED[oid][start:start + count]
            return self.trickle(200, envelope(part, len(part), len(FIXED[oid]), 6))
        if oid in FIXED and oid != "churn":
            part = FIXED[oid][start:start + count]
            return self.send(200, envelope(part, len(part), len(FIXED[oid]), 5))
        if oid in ("changing", "churn"):
            # A new UpdateID on every request.
            updates[0] += 1
            every = CHANGING if oid == "changing" else FIXED[oid]
            part = every[start:start + count]
            return self.send(200, envelope(part, len(part), len(every), updates[0]))
        return self.send(500, FAULT)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = super().get_request()
        if TLS:
            # The handshake happens in the connection's own thread, at its
            # first read: a probe that connects and leaves holds nothing up.
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(TLS)
            sock = ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr


Server(("127.0.0.1", PORT), Handler).serve_forever()
