/*
 * The "smb" backend: a read-only view of an SMB share (or of a server's
 * list of disk shares) through libsmbclient.
 *
 * Configuration (one JSON object; no other key):
 *   "url"           required: "smb://HOST[:PORT]/SHARE[/PATH]" (the root
 *                   shown as "/"), or "smb://HOST[:PORT]/" (the root lists
 *                   the server's disk shares as folders). Percent-escapes in
 *                   the path are read; a user, password or domain in the URL
 *                   is refused.
 *   "user"          the account (required unless "guest" is true)
 *   "workgroup"     its workgroup or domain (default: the client's default)
 *   "password_file" a file whose first line is the password (default: none)
 *   "guest"         true: connect as guest, with no user and no password
 *                   (default false)
 *   "timeout_ms"    how long one blocking call of the client may wait for
 *                   the server, 1000..600000 (default 20000)
 *   "allow_smb1"    true: accept servers that speak only SMB1 (default
 *                   false: SMB2 is the lowest protocol used)
 *
 * The client runs in a context of its own with a configuration of its own:
 * what the user's or the machine's SMB client configuration says does not
 * apply, and the client's log goes nowhere. The password is given only to
 * the configured host and appears in no message and no locator.
 *
 * Items carry name, path, the folder flag, size (files) and modification
 * time as the server gives them. Hidden files are shown; "." and ".." are
 * not; printer, IPC and other non-disk shares are not. Locators are
 * "smb://HOST[:PORT]/SHARE/path" percent-encoded, without credentials;
 * folders have none.
 */
#ifndef TARNU_BACKEND_SMB_H
#define TARNU_BACKEND_SMB_H

#include "tarnu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backend's descriptor, for tarnu_register. The record and its state
 * are static: one instance per process. */
const tarnu_backend *tarnu_backend_smb(void);

#ifdef __cplusplus
}
#endif

#endif
