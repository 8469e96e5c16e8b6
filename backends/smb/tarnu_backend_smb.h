// SPDX-License-Identifier: MIT
/*
 * The "smb" backend: a read-only view of an SMB share (or of a server's
 * list of disk shares) through libsmbclient.
 *
 * Configuration: one JSON object; its keys (the URL forms, the account,
 * the timeout and protocol choices) are listed once, in
 * backends/smb/README.md.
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
 * folders have none. Files are read (CAP_READ) through one client handle,
 * kept for the file read last. Every wait on the server ends at a cancel
 * or after timeout_ms of silence from it.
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
