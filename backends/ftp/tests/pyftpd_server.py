# SPDX-License-Identifier: MIT
"""pyftpdlib serving a folder on 127.0.0.1, for the ftp backend's tests.

    pyftpd_server.py PORT ROOT USER PASSWORD [CERTFILE] [--one-per-ip]

Anonymous and USER/PASSWORD both read ROOT (read-only). With CERTFILE
(certificate and key in one PEM file) the server speaks explicit TLS and
requires it of USER's login and of the data connections. Every command
received is logged to stderr as a line "<- COMMAND" (a password as
"PASS ******"), for the tests to see what the client asked. With
--one-per-ip a second connection from the same address is refused (421).
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.servers import FTPServer

logging.basicConfig(stream=sys.stderr, level=logging.DEBUG, format="%(message)s")
one_per_ip = "--one-per-ip" in sys.argv
sys.argv = [a for a in sys.argv if a != "--one-per-ip"]
port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
authorizer.add_user(user, password, root, perm="elr")
if len(sys.argv) > 5:
    from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler as Handler

    class DataHandler(TLS_DTPHandler):
        """A TLS data connection whose handshake comes before the transfer
        command. pyftpdlib's own handler takes a data connection that is
        readable before the command for one the client closed, and closes
        it: a client that connects and starts TLS at once (as curl does) has
        its handshake cut. Here the handshake is read whenever it comes, and
        the connection then waits for the command unpolled for reading."""

        def readable(self):
            if self._ssl_accepting or self._ssl_want_read:
                return True
            if not self.receive and not self._initialized:
                return False
            return super().readable()

    Handler.dtp_handler = DataHandler
    Handler.certfile = sys.argv[5]
    Handler.tls_control_required = True
    Handler.tls_data_required = True
else:
    from pyftpdlib.handlers import FTPHandler as Handler
Handler.authorizer = authorizer
Handler.use_sendfile = False
# A refused login answers at once (the default waits 3 s).
Handler.auth_failed_timeout = 0.05
server = FTPServer(("127.0.0.1", port), Handler)
if one_per_ip:
    server.max_cons_per_ip = 1
server.serve_forever()
