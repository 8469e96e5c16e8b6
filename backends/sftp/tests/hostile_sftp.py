#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Hostile SSH/SFTP servers for the sftp backend's tests.

    hostile_sftp.py MODE PORT DIR

Listens on 127.0.0.1:PORT. DIR receives host_key.pub (the host key in
known_hosts form, for paramiko modes) and requests.log (one line per SFTP
request: the operation and the path it named). MODE is one of:

  silent    accepts every connection and never sends a byte
  banner    sends lines that are no SSH banner, without end
  full      listens with a backlog it fills itself and never accepts: a
            connect gets no answer
  kex       sends a version line, then nothing: the key exchange never
            ends
  names     an SFTP server whose root folder "/" answers one READDIR with
            a name, an empty name, a name of 5000 bytes, a link named
            "../../x", names of 4096 and 4097 bytes, a last name and a link
            named "inside", then ends; a stat of "/slow" is never answered
  endless   an SFTP server whose root folder answers every READDIR with new
            names and never ends
  skipped   as endless, with names no client keeps ("", ".", "..", 5000
            bytes) only
  noauth    completes the key exchange (ECDSA host key), then never answers
            a login request
  noinit    logs in, then never answers the SFTP version exchange
  reorder   as names, with the answers to READs sent in groups of up to
            four in the reverse order of their requests
  empty     as names, with the first READ at each offset of a file
            answered with DATA of 0 bytes
  capped    as names, with every READ answered with 32 KiB at most (each
            answer cut logged as "capped PATH")
  nomode    an SFTP server whose root folder lists "a", and "bare",
            "pipe", "plain" and "sub", whose attributes (in the listing and
            in a stat) carry no permission bits: the long names of "pipe",
            "plain" and "sub" say a FIFO, a file and a folder, that of
            "bare" is empty

The SFTP modes also serve three files of reads.size bytes (see file_byte):
"/cut.bin", whose READs are answered short wherever a request crosses one
of the offsets of CUTS; "/slow.bin", each READ answered after 100 ms; and
"/stuck.bin", whose READs are never answered; and "/big.bin" of 8 MiB and
"/hollow.bin" of 200,000 bytes, whose READs at 100,000 and past are
answered with DATA of 0 bytes. Each login request is logged
as "userauth METHOD USER", each READ of a file as "read PATH", and each
accepted connection of silent and banner as "connection -". Any password
logs in; no key does. Each connection is served by a thread of its own;
the process runs until it is killed.
"""
import os
import socket
import stat
import sys
import threading
import time

MODE, PORT, DIR = sys.argv[1], int(sys.argv[2]), sys.argv[3]
LOG_LOCK = threading.Lock()


def log(op, path):
    with LOG_LOCK:
        with open(os.path.join(DIR, "requests.log"), "a", encoding="utf-8", errors="surrogateescape") as f:
            f.write("%s %s\n" % (op, path))


# The bytes of every served file: a pattern whose period (a prime) is no
# multiple of a request's size, so that a piece put at the wrong offset
# shows. The test computes the same.
PERIOD = 65521
BLOCK = bytes(((i * 131) ^ (i >> 3)) & 0xFF for i in range(PERIOD))
K = 65536
# Offsets where a READ that crosses one is answered short: inside the last
# request before the client's window of 16 wraps, inside the 17th of a pass,
# a one-byte answer at the start of a pass, and deeper into passes.
CUTS = [15 * K + 100]
CUTS.append(CUTS[-1] + 16 * K + 5)
CUTS.append(CUTS[-1] + 1)
CUTS.append(CUTS[-1] + 31 * K + 7)
CUTS.append(CUTS[-1] + 32 * K + 65535)
SIZES = {"/cut.bin": CUTS[-1] + 3 * K + 321, "/slow.bin": 32 * K + 17, "/stuck.bin": K, "/big.bin": 8 << 20,
         "/hollow.bin": 200000}
SFTP_MODES = ("names", "endless", "skipped", "noauth", "noinit", "reorder", "empty", "capped", "nomode")


def file_bytes(offset, length):
    out = bytearray()
    while length > 0:
        at = offset % PERIOD
        piece = BLOCK[at:at + length]
        out += piece
        offset += len(piece)
        length -= len(piece)
    return bytes(out)


def serve_silent(conn):
    # Holds the connection open and reads nothing, for as long as the peer
    # keeps it (bounded: a test runs for minutes at most).
    conn.settimeout(600)
    try:
        while conn.recv(1):
            pass
    except OSError:
        pass


def serve_banner(conn):
    line = b"not a banner " + b"x" * 200 + b"\r\n"
    deadline = time.monotonic() + 600
    try:
        while time.monotonic() < deadline:
            conn.sendall(line * 64)
    except OSError:
        pass


def serve_kex(conn):
    conn.settimeout(600)
    try:
        conn.sendall(b"SSH-2.0-stalled\r\n")
        while conn.recv(4096):
            pass
    except OSError:
        pass


def serve_sftp(conn, host_key):
    import paramiko
    from paramiko import SFTPAttributes, SFTPHandle, SFTPServer, SFTPServerInterface, SFTP_OK

    def attrs(name, mode, size=3):
        a = SFTPAttributes()
        a.filename = name
        a.st_mode = mode
        a.st_size = size
        a.st_mtime = 1700000000
        a.st_uid = a.st_gid = 0
        a.st_atime = a.st_mtime
        return a

    class Bare(SFTPAttributes):
        # Attributes without permission bits, with a long name of their own.
        def __init__(self, name, longname):
            super().__init__()
            self.filename, self.longname = name, longname
            self.st_size, self.st_mtime, self.st_atime = 3, 1700000000, 1700000000

        def asbytes(self):
            return self.longname.encode()

    BARE = {"bare": "", "pipe": "prw-r--r-- 1 0 0 0 Jan 1 2024 pipe", "plain": "-rw-r--r-- 1 0 0 3 Jan 1 2024 plain",
            "sub": "drwxr-xr-x 2 0 0 4096 Jan 1 2024 sub"}

    folder_mode = stat.S_IFDIR | 0o755
    file_mode = stat.S_IFREG | 0o644
    link_mode = stat.S_IFLNK | 0o777

    class Folder(SFTPHandle):
        def __init__(self, endless):
            super().__init__()
            self.endless = endless  # "", "endless" or "skipped"
            self.sent = 0
            self.done = False

        def _get_next_files(self):
            if self.endless == "slow":
                if self.sent >= 1000:
                    return []
                time.sleep(0.1)
                batch = [attrs("s%04d" % (self.sent + i), file_mode) for i in range(50)]
                self.sent += 50
                return batch
            if self.endless == "skipped":
                self.sent += 4
                return [attrs(n, file_mode) for n in ("", ".", "..", "s" * 5000)]
            if self.endless:
                batch = [attrs("n%09d" % (self.sent + i), file_mode) for i in range(50)]
                self.sent += 50
                return batch
            if self.done:
                return []
            self.done = True
            if MODE == "nomode":
                return [attrs("a", file_mode)] + [Bare(n, l) for n, l in sorted(BARE.items())]
            return [attrs("a", file_mode), attrs("", file_mode), attrs("y" * 5000, file_mode),
                    attrs("../../x", link_mode), attrs("w" * 4096, file_mode), attrs("v" * 4097, file_mode),
                    attrs("z", file_mode), attrs("inside", link_mode)]

    class File(SFTPHandle):
        def __init__(self, path):
            super().__init__()
            self.path = path

        def read(self, offset, length):
            log("read", self.path)
            size = SIZES[self.path]
            if self.path == "/stuck.bin":
                time.sleep(600)  # a READ the server never answers
            if self.path == "/slow.bin":
                time.sleep(0.1)
            if offset >= size:
                return b""
            if self.path == "/hollow.bin" and offset >= 100000:
                return b""
            end = min(size, offset + length)
            if MODE == "capped" and end > offset + 32 * 1024:
                log("capped", self.path)
                end = offset + 32 * 1024
            if self.path == "/cut.bin":
                end = min([end] + [c for c in CUTS if offset < c])
            return file_bytes(offset, end - offset)

    class Server(paramiko.ServerInterface):
        def check_auth_password(self, username, password):
            log("userauth password", username)
            if MODE == "noauth":
                # Holds the transport's only thread, so that nothing is
                # answered (bounded: a test runs for minutes at most).
                time.sleep(600)
            return paramiko.AUTH_SUCCESSFUL

        def check_auth_publickey(self, username, key):
            log("userauth publickey", username)
            return paramiko.AUTH_FAILED

        def check_auth_none(self, username):
            if MODE == "noauth":
                log("userauth none", username)
                time.sleep(600)
            return paramiko.AUTH_FAILED

        def get_allowed_auths(self, username):
            return "password"

        def check_channel_request(self, kind, chanid):
            return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    class Files(SFTPServerInterface):
        def canonicalize(self, path):
            log("realpath", path)
            if path == "/stall":
                time.sleep(600)  # a root whose REALPATH is never answered
            return "/"

        def stat(self, path):
            log("stat", path)
            if path == "/slow":
                time.sleep(600)  # a request the server never answers
            if MODE == "nomode" and path[1:] in BARE:
                a = attrs(path, None)  # paramiko packs attributes of its own class only
                a.st_mode = None
                return a
            if path in ("/", "/inside"):
                return attrs(path, folder_mode if path == "/" else file_mode)
            if path in ("/a", "/z"):
                return attrs(path, file_mode)
            if path in SIZES:
                return attrs(path, file_mode, SIZES[path])
            return paramiko.SFTP_NO_SUCH_FILE

        lstat = stat

        def open(self, path, flags, attr):
            log("open", path)
            return File(path) if path in SIZES else paramiko.SFTP_NO_SUCH_FILE

        def list_folder(self, path):
            log("opendir", path)
            return paramiko.SFTP_NO_SUCH_FILE

    # The folder handle is made here rather than through list_folder, whose
    # result paramiko turns into a finite list.
    class Sftp(SFTPServer):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.send_lock = threading.Lock()
            self.held = []  # answers of the reorder mode not sent yet
            self.asked = set()  # (path, offset) of the READs of the empty mode

        def _send_packet(self, t, packet):
            with self.send_lock:
                super()._send_packet(t, packet)

        def flush(self):
            with self.send_lock:
                held, self.held = self.held, []
            for request_number, data in reversed(held):
                self.answer(request_number, data)

        def answer(self, request_number, data):
            if isinstance(data, bytes) and (data or MODE == "empty"):
                self._response(request_number, paramiko.sftp.CMD_DATA, data)
            else:
                self._send_status(request_number, data if isinstance(data, int) else paramiko.SFTP_EOF)

        def read(self, request_number, msg):
            # READ answered here rather than by paramiko, which makes an
            # answer of no bytes an end of file and answers in order.
            handle, offset, length = msg.get_binary(), msg.get_int64(), msg.get_int()
            f = self.file_table.get(handle)
            if f is None:
                return self._send_status(request_number, paramiko.SFTP_BAD_MESSAGE)
            if MODE == "empty" and (f.path, offset) not in self.asked:
                self.asked.add((f.path, offset))
                data = b""
            else:
                data = f.read(offset, length)
                if data == b"" and MODE == "empty":
                    data = paramiko.SFTP_EOF
            if f.path == "/hollow.bin" and data == b"" and offset < SIZES[f.path]:
                return self._response(request_number, paramiko.sftp.CMD_DATA, b"")
            if MODE != "reorder":
                return self.answer(request_number, data)
            with self.send_lock:
                self.held.append((request_number, data))
                full = len(self.held) >= 4
            if full:
                self.flush()
            else:
                threading.Timer(0.05, self.flush).start()

        def start_subsystem(self, name, transport, channel):
            if MODE == "noinit":
                log("subsystem", name)
                time.sleep(600)  # the SFTP version exchange is never answered
            return super().start_subsystem(name, transport, channel)

        def _process(self, t, request_number, msg):
            if t == paramiko.sftp.CMD_READ:
                return self.read(request_number, msg)
            if t == paramiko.sftp.CMD_OPENDIR:
                path = msg.get_text()
                log("opendir", path)
                if path == "/slowdir":
                    return self._send_handle_response(request_number, Folder("slow"), True)
                if path != "/":
                    return self._send_status(request_number, paramiko.SFTP_NO_SUCH_FILE)
                return self._send_handle_response(request_number, Folder(MODE if MODE in ("endless", "skipped") else ""), True)
            return super()._process(t, request_number, msg)

    transport = paramiko.Transport(conn)
    transport.add_server_key(host_key)
    transport.set_subsystem_handler("sftp", Sftp, Files)
    transport.start_server(server=Server())
    while transport.is_active():
        time.sleep(0.2)


def main():
    host_key = None
    if MODE in SFTP_MODES:
        import paramiko
        host_key = paramiko.ECDSAKey.generate()
        with open(os.path.join(DIR, "host_key.pub"), "w", encoding="ascii") as f:
            f.write("%s %s\n" % (host_key.get_name(), host_key.get_base64()))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    if MODE == "full":
        # A backlog of none, filled by connections of its own: the kernel
        # drops every further connect's SYN while nothing is accepted.
        listener.listen(0)
        fill = []
        for _ in range(3):
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", PORT))
            except BlockingIOError:
                pass
            fill.append(c)
        time.sleep(600)
        return
    listener.listen(16)
    serve = {"silent": serve_silent, "banner": serve_banner, "kex": serve_kex}.get(MODE)
    while True:
        conn, _ = listener.accept()
        if MODE in ("silent", "banner"):
            log("connection", "-")
        if serve:
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
        else:
            threading.Thread(target=serve_sftp, args=(conn, host_key), daemon=True).start()


main()
