// SPDX-License-Identifier: MIT
/*
 * The "sftp" backend: a read-only view of one folder of an SSH server,
 * through its SFTP subsystem (libssh).
 *
 * Configuration: the open's JSON object; its keys, their defaults and
 * which are required are listed once, in backends/sftp/README.md.
 * One of "known_hosts" and "host_key_sha256" is required (both may be
 * given; then both must hold): the host key is always verified, and an
 * unknown or changed key fails the open with TARNU_ACCESS and a message
 * giving the key's type and SHA256 fingerprint. Secrets are read from the
 * files named and appear in no message or locator.
 *
 * The session is opened by the open and kept; a session that was lost is
 * connected again once, on the next call. Every wait polls the socket in
 * steps of at most 50 ms and looks at the request's cancel flag and
 * tarnu_cancel_requested(); the whole connection is bounded by
 * connect_timeout_ms. Files are read (CAP_READ) through the remote handle
 * of the file read last, kept between reads.
 *
 * Items carry name, path, the folder flag, size (files) and modification
 * time (seconds, as the server gives them). Files and folders are shown;
 * symbolic links are followed with one stat each (a dangling one is left
 * out); other kinds are left out. Names that are not valid UTF-8 are shown
 * escaped (see backends/README.md). Locators are
 * "sftp://USER@HOST:PORT/absolute/path" of files, percent-encoded.
 */
#ifndef TARNU_BACKEND_SFTP_H
#define TARNU_BACKEND_SFTP_H

#include "tarnu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backend's descriptor, for tarnu_register. The record and its state
 * are static: one instance per process. */
const tarnu_backend *tarnu_backend_sftp(void);

#ifdef __cplusplus
}
#endif

#endif
