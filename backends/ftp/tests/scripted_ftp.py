# SPDX-License-Identifier: MIT
"""A scripted FTP server of the tests' own (stdlib only), on 127.0.0.1.

    scripted_ftp.py PORT MODE LISTING LOG

Every folder answers LIST with the bytes of the file LISTING (FEAT offers
no MLST), every file RETR with "data", except "big.bin": 200,000 bytes, byte
i being i % 251, from the offset a REST gave; CWD to "missing" and to the file "unix file" is refused. Each
connection ("CONNECT") and command received is logged as one line. MODE:
  plain    as above
  cut      LIST sends half the listing, then the server closes both
           connections and exits (a server that stops mid-listing)
  stall    accepts connections and never answers
  stall_list  LIST sends the first line, then nothing
  stall_retr  RETR sends the first 1000 bytes, then nothing
  pasv_elsewhere  EPSV refused, and PASV names 127.0.0.2 (another host,
           where nothing listens) with the port of a listener on 127.0.0.1
  stall_pass  answers no PASS (a login that never ends)
  stall_epsv  answers no EPSV (a command after the login that never ends)
  stall_quit  answers no QUIT (a close that waits)
  slow_retr   RETR sends its bytes in pieces of 1000, one each 100 ms
  busy     greets with "421 Too many connections" and closes
  tls_required  answers USER with "421 cleartext sessions not accepted,
           reconnect using TLS" and closes
  prot_refused  AUTH TLS accepted (with server.pem next to LISTING), PBSZ
           too, PROT P refused with 536
  no_rest  REST refused with 502 (a server without REST)
  one_per_client  one connection at a time: another one meanwhile is
           logged "REFUSED", answered "421 Too many connections (1) from this
           IP" and closed; a connection's slot is freed 300 ms after it ends
           (as a server that notices a closed connection late)
  epsv_privileged  EPSV names port 21, PASV (tried next) is refused
  pasv_privileged  EPSV refused, PASV names 127.0.0.1 port 1023
"""
import os
import socket
import sys
import threading
import time

port, mode, listing_file, log_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
with open(listing_file, "rb") as f:
    listing = f.read()
log_lock = threading.Lock()
BIG = bytes(i % 251 for i in range(200000))


def log(line):
    with log_lock, open(log_file, "ab") as f:
        f.write(line + b"\n")


busy_lock = threading.Lock()
busy = [0]


def serve(conn):
    if mode != "one_per_client":
        return serve_one(conn)
    with busy_lock:
        refuse = busy[0] >= 1
        if not refuse:
            busy[0] += 1
    if refuse:
        log(b"REFUSED")
        try:
            conn.sendall(b"421 Too many connections (1) from this IP\r\n")
        finally:
            conn.close()
        return
    try:
        serve_one(conn)
    except OSError:
        pass
    finally:
        conn.close()
        time.sleep(0.3)
        with busy_lock:
            busy[0] -= 1


def serve_one(conn):
    conn.settimeout(60)
    log(b"CONNECT")
    if mode == "stall":
        time.sleep(60)
        return
    rf = conn.makefile("rb")

    def send(text):
        conn.sendall(text.encode() + b"\r\n")

    if mode == "busy":
        send("421 Too many connections (1) from this IP")
        return
    send("220 scripted")
    data_listener = None
    cwd_ok = True
    rest = 0
    while True:
        line = rf.readline(70000)
        if not line:
            return
        line = line.rstrip(b"\r\n")
        log(line)
        verb, _, arg = line.partition(b" ")
        verb = verb.upper()
        if mode in ("stall_pass", "stall_epsv", "stall_quit") and mode == "stall_" + verb.decode("ascii", "replace").lower():
            continue
        if verb == b"USER" and mode == "tls_required":
            send("421 cleartext sessions not accepted, reconnect using TLS")
            return
        if verb == b"AUTH" and mode == "prot_refused":
            import ssl

            send("234 go ahead")
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(os.path.dirname(listing_file), "server.pem"))
            conn = ctx.wrap_socket(conn, server_side=True)
            rf = conn.makefile("rb")
        elif verb == b"PBSZ":
            send("200 PBSZ=0")
        elif verb == b"PROT":
            send("536 PROT P not allowed here")
        elif verb == b"USER":
            send("331 password please")
        elif verb == b"PASS":
            send("230 in")
        elif verb == b"FEAT":
            conn.sendall(b"211-Features:\r\n UTF8\r\n SIZE\r\n211 End\r\n")
        elif verb == b"OPTS":
            send("200 ok")
        elif verb == b"PWD":
            send('257 "/" is the current directory')
        elif verb == b"CWD":
            cwd_ok = arg not in (b"missing", b"unix file")
            send("250 ok" if cwd_ok else "550 no such folder")
        elif verb == b"TYPE":
            send("200 type set")
        elif verb in (b"EPSV", b"PASV"):
            if verb == b"EPSV" and mode == "epsv_privileged":
                send("229 Entering Extended Passive Mode (|||21|)")
                continue
            if verb == b"PASV" and mode == "epsv_privileged":
                send("502 no PASV either")
                continue
            if verb == b"PASV" and mode == "pasv_privileged":
                send("227 Entering Passive Mode (127,0,0,1,3,255)")
                continue
            if verb == b"EPSV" and mode in ("pasv_elsewhere", "pasv_privileged"):
                send("500 EPSV not understood")
                continue
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            p = data_listener.getsockname()[1]
            if verb == b"EPSV":
                send("229 Entering Extended Passive Mode (|||%d|)" % p)
            else:
                send("227 Entering Passive Mode (127,0,0,2,%d,%d)" % (p // 256, p % 256))
        elif verb in (b"LIST", b"RETR"):
            if data_listener is None:
                send("425 no data connection")
                continue
            data_listener.settimeout(10)
            d, _ = data_listener.accept()
            data_listener.close()
            data_listener = None
            send("150 here it comes")
            body = listing if verb == b"LIST" else BIG[rest:] if arg == b"big.bin" else b"data"
            rest = 0
            if mode == "cut" and verb == b"LIST":
                d.sendall(body[: len(body) // 2])
                d.close()
                conn.close()
                os._exit(0)
            if mode == "stall_list" and verb == b"LIST":
                d.sendall(body.split(b"\n")[0] + b"\n")
                time.sleep(60)
                return
            if mode == "stall_retr" and verb == b"RETR":
                d.sendall(body[:1000])
                time.sleep(60)
                return
            if mode == "slow_retr" and verb == b"RETR":
                try:
                    for at in range(0, len(body), 1000):
                        d.sendall(body[at : at + 1000])
                        time.sleep(0.1)
                except OSError:
                    return
            else:
                d.sendall(body)
            d.close()
            send("226 done")
        elif verb == b"SIZE":
            send("213 %d" % (len(BIG) if arg == b"big.bin" else 4))
        elif verb == b"REST" and mode == "no_rest":
            send("502 REST not understood")
        elif verb == b"REST":
            rest = int(arg)
            send("350 ok")
        elif verb == b"QUIT":
            send("221 bye")
            return
        else:
            send("502 not here")


srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(8)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
