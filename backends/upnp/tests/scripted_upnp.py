#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A scripted media server for the upnp backend's tests: a device
description and a ContentDirectory that answers Browse from fixed
containers, some of them hostile. Usage: scripted_upnp.py PORT LOG.
Serves 127.0.0.1 only and announces nothing."""
import http.server
import re
import sys
import time
from xml.sax.saxutils import escape

PORT = int(sys.argv[1])
LOG = sys.argv[2]
ORIGIN = "http://127.0.0.1:%d" % PORT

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
ROOT = [
    container("dtd", "Dtd"), container("silent", "Silent"), container("many", "Many"),
    container("gone", "Gone"), container("changing", "Changing"), container("dated", "Dated"),
    container("walk", "Walk"), container("deep64", "Deep64"), container("deep65", "Deep65"),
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
updates = [0]


def envelope(objects, returned, total, update):
    didl = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">%s</DIDL-Lite>' % "".join(objects))
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
            '<s:Body><u:BrowseResponse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">'
            '<Result>%s</Result><NumberReturned>%d</NumberReturned><TotalMatches>%d</TotalMatches>'
            '<UpdateID>%d</UpdateID></u:BrowseResponse></s:Body></s:Envelope>' % (
                escape(didl), returned, total, update))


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

    def do_GET(self):
        self.note_connection()
        log("GET %s %s" % (self.path, self.headers.get("Range", "")))
        if self.path == "/silent.xml":
            # Accepted, never answered (within any test's time).
            time.sleep(30)
            return self.send(200, DESCRIPTIONS["/desc.xml"])
        if self.path in DESCRIPTIONS:
            return self.send(200, DESCRIPTIONS[self.path])
        if self.path == "/media/song":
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
        if oid in FIXED:
            part = FIXED[oid][start:start + count]
            return self.send(200, envelope(part, len(part), len(FIXED[oid]), 5))
        if oid == "changing":
            updates[0] += 1
            part = CHANGING[start:start + count]
            return self.send(200, envelope(part, len(part), len(CHANGING), updates[0]))
        return self.send(500, FAULT)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


Server(("127.0.0.1", PORT), Handler).serve_forever()
