/*
 * The "webdav" backend: a read-only view of one WebDAV collection over
 * http or https (PROPFIND only; nothing is ever written).
 *
 * Configuration (a JSON object; any other key is refused):
 *   "url"                the collection that is the root, http:// or https://
 *                        (required; no credentials, query or fragment in it)
 *   "user"               the user name for Basic authentication
 *   "password_file"      a file whose first line is the password (needs
 *                        "user"); the password appears in no message,
 *                        locator or log
 *   "ca_file"            PEM certificates to verify the server with instead
 *                        of the system's
 *   "insecure_tls"       true: certificates and host names are not verified
 *                        (default false)
 *   "allow_plain_auth"   true: credentials may be sent over plain http
 *                        (default false: with "user", the URL must be https)
 *   "timeout_ms"         the whole of one request (default 30000)
 *   "connect_timeout_ms" connecting (default 5000)
 *   "max_response_bytes" the largest answer read (default 268435456)
 *
 * Open asks the root once (PROPFIND Depth 0), so a wrong URL, a refused
 * login or a failed certificate check fails the open. A folder is read with
 * one PROPFIND Depth 1 and served page by page from a snapshot sorted by
 * name bytes; stat and locator ask one PROPFIND Depth 0. One connection is
 * kept and reused. Names come from the hrefs' last segments, decoded; a
 * name that is not valid UTF-8 or holds "/" (or "%XX") is shown escaped
 * (see the README). Items carry name, path, the folder flag, size (files,
 * when the server gives getcontentlength) and modification time (when the
 * server gives getlastmodified). Locators are the files' absolute URLs,
 * percent-encoded, without credentials; folders have none.
 */
#ifndef TARNU_BACKEND_WEBDAV_H
#define TARNU_BACKEND_WEBDAV_H

#include "tarnu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backend's descriptor, for tarnu_register. The record and its state
 * are static: one instance per process. */
const tarnu_backend *tarnu_backend_webdav(void);

#ifdef __cplusplus
}
#endif

#endif
