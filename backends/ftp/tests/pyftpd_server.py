"""pyftpdlib serving a folder on 127.0.0.1, for the ftp backend's tests.

    pyftpd_server.py PORT ROOT USER PASSWORD [CERTFILE]

Anonymous and USER/PASSWORD both read ROOT (read-only). With CERTFILE
(certificate and key in one PEM file) the server speaks explicit TLS and
requires it of USER's login and of the data connections.
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.servers import FTPServer

port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
authorizer.add_user(user, password, root, perm="elr")
if len(sys.argv) > 5:
    from pyftpdlib.handlers import TLS_FTPHandler as Handler

    Handler.certfile = sys.argv[5]
    Handler.tls_control_required = True
    Handler.tls_data_required = True
else:
    from pyftpdlib.handlers import FTPHandler as Handler
Handler.authorizer = authorizer
Handler.use_sendfile = False
# A refused login answers at once (the default waits 3 s).
Handler.auth_failed_timeout = 0.05
FTPServer(("127.0.0.1", port), Handler).serve_forever()
