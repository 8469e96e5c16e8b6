#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""An SFTP server that takes passwords from a user database of its own, for
the sftp backend's password login test (so that no system user's password
is needed).

    password_sftp.py PORT HOST_KEY USER PASSWORD_FILE ROOT LOG

Listens on 127.0.0.1:PORT with the host key HOST_KEY (an OpenSSH Ed25519
private key) and takes one login: USER with the first line of
PASSWORD_FILE, by password only. Serves the folder ROOT read-only as "/"
(every path stays under it). Each login attempt is logged to LOG as one
line "auth METHOD USER ok|refused"; the password itself is never logged.
"""
import errno
import os
import socket
import sys
import threading

import paramiko

PORT, HOST_KEY, USER, PASSWORD_FILE, ROOT, LOG_FILE = sys.argv[1:7]
with open(PASSWORD_FILE, encoding="utf-8") as f:
    PASSWORD = f.read().split("\n")[0]
KEY = paramiko.Ed25519Key(filename=HOST_KEY)
LOG = open(LOG_FILE, "a", encoding="utf-8")
LOCK = threading.Lock()


def log(line):
    with LOCK:
        LOG.write(line + "\n")
        LOG.flush()


class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        ok = username == USER and password == PASSWORD
        log("auth password %s %s" % (username, "ok" if ok else "refused"))
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_auth_publickey(self, username, key):
        log("auth publickey %s refused" % username)
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


def real(path):
    """The file of a client's path: normalised as an absolute path first,
    so that no ".." leaves ROOT."""
    return os.path.join(ROOT, os.path.normpath("/" + path).lstrip("/"))


def attributes(st, name=None):
    a = paramiko.SFTPAttributes.from_stat(st)
    if name is not None:
        a.filename = name
    return a


class Files(paramiko.SFTPServerInterface):
    def canonicalize(self, path):
        return os.path.normpath("/" + path).replace("//", "/")

    def list_folder(self, path):
        try:
            folder = real(path)
            return [attributes(os.lstat(os.path.join(folder, n)), n) for n in os.listdir(folder)]
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def stat(self, path):
        try:
            return attributes(os.stat(real(path)))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def lstat(self, path):
        try:
            return attributes(os.lstat(real(path)))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def open(self, path, flags, attr):
        if flags & (os.O_WRONLY | os.O_RDWR):
            return paramiko.SFTPServer.convert_errno(errno.EACCES)
        try:
            handle = paramiko.SFTPHandle(flags)
            handle.readfile = open(real(path), "rb")
            return handle
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)


def serve(conn):
    transport = paramiko.Transport(conn)
    transport.add_server_key(KEY)
    transport.set_subsystem_handler("sftp", paramiko.SFTPServer, Files)
    try:
        transport.start_server(server=Server())
    except (paramiko.SSHException, EOFError, OSError):
        return
    while transport.is_active():
        transport.join(1)


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(PORT)))
listener.listen(16)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
