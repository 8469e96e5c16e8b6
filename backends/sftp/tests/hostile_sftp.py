#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Hostile SSH/SFTP servers for the sftp backend's tests.

    hostile_sftp.py MODE PORT DIR

Listens on 127.0.0.1:PORT. DIR receives host_key.pub (the host key in
known_hosts form, for paramiko modes) and requests.log (one line per SFTP
request: the operation and the path it named). MODE is one of:

  silent    accepts every connection and never sends a byte
  banner    sends lines that are no SSH banner, without end
  names     an SFTP server whose root folder "/" answers one READDIR with
            a name, an empty name, a name of 5000 bytes, a link named
            "../../x", a link named "inside" and a last name, then ends;
            a stat of "/slow" is never answered
  endless   an SFTP server whose root folder answers every READDIR with new
            names and never ends
  noauth    completes the key exchange (ECDSA host key), then never answers
            a login request: each one is logged as "userauth METHOD USER"

Any password logs in. Each connection is served by a thread of its own;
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

    folder_mode = stat.S_IFDIR | 0o755
    file_mode = stat.S_IFREG | 0o644
    link_mode = stat.S_IFLNK | 0o777

    class Folder(SFTPHandle):
        def __init__(self, endless):
            super().__init__()
            self.endless = endless
            self.sent = 0
            self.done = False

        def _get_next_files(self):
            if self.endless:
                batch = [attrs("n%09d" % (self.sent + i), file_mode) for i in range(50)]
                self.sent += 50
                return batch
            if self.done:
                return []
            self.done = True
            return [attrs("a", file_mode), attrs("", file_mode), attrs("y" * 5000, file_mode),
                    attrs("../../x", link_mode), attrs("inside", link_mode), attrs("z", file_mode)]

    class Server(paramiko.ServerInterface):
        def check_auth_password(self, username, password):
            if MODE == "noauth":
                # Holds the transport's only thread, so that nothing is
                # answered (bounded: a test runs for minutes at most).
                log("userauth password", username)
                time.sleep(600)
            return paramiko.AUTH_SUCCESSFUL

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
            return "/"

        def stat(self, path):
            log("stat", path)
            if path == "/slow":
                time.sleep(600)  # a request the server never answers
            if path in ("/", "/inside"):
                return attrs(path, folder_mode if path == "/" else file_mode)
            if path in ("/a", "/z"):
                return attrs(path, file_mode)
            return paramiko.SFTP_NO_SUCH_FILE

        lstat = stat

        def list_folder(self, path):
            log("opendir", path)
            return paramiko.SFTP_NO_SUCH_FILE

    # The folder handle is made here rather than through list_folder, whose
    # result paramiko turns into a finite list.
    class Sftp(SFTPServer):
        def _process(self, t, request_number, msg):
            if t == paramiko.sftp.CMD_OPENDIR:
                path = msg.get_text()
                log("opendir", path)
                if path != "/":
                    return self._send_status(request_number, paramiko.SFTP_NO_SUCH_FILE)
                return self._send_handle_response(request_number, Folder(MODE == "endless"), True)
            return super()._process(t, request_number, msg)

    transport = paramiko.Transport(conn)
    transport.add_server_key(host_key)
    transport.set_subsystem_handler("sftp", Sftp, Files)
    transport.start_server(server=Server())
    while transport.is_active():
        time.sleep(0.2)


def main():
    host_key = None
    if MODE in ("names", "endless", "noauth"):
        import paramiko
        host_key = paramiko.ECDSAKey.generate()
        with open(os.path.join(DIR, "host_key.pub"), "w", encoding="ascii") as f:
            f.write("%s %s\n" % (host_key.get_name(), host_key.get_base64()))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(16)
    serve = {"silent": serve_silent, "banner": serve_banner}.get(MODE)
    while True:
        conn, _ = listener.accept()
        if serve:
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
        else:
            threading.Thread(target=serve_sftp, args=(conn, host_key), daemon=True).start()


main()
