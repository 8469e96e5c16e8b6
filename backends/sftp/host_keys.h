// SPDX-License-Identifier: MIT
// Keys of the sftp backend's session: which host key algorithms to offer
// (those that known_hosts lists for the host, in the order OpenSSH's own
// client prefers them), the host key held against known_hosts and
// host_key_sha256 (@revoked lines honoured, "[host]:port" entries for
// ports other than 22), and the user's key file read with its mistakes
// named.
#pragma once

#include <stddef.h>

#include "session.h"

namespace sftp {

// A verify_host_key outcome: the key was not host_key_sha256, and the
// plan has another kind of key to ask for.
constexpr int k_try_next_key = -2001;

struct host_key_plan {
  bool made;
  unsigned listed;  // kinds known_hosts lists for the host (bits of the kind table)
  unsigned wanted;  // kinds still to offer
  char offered[512]; // keys shown that were not host_key_sha256, for the message
  char server_algorithms[160]; // the server's host key algorithms when none matched
};

// Reads the kinds known_hosts lists for the host into the plan.
int plan_host_keys(const op &o, host_key_plan *plan);
// The host key algorithms of the kinds still wanted, in order.
void plan_algorithms(const host_key_plan &plan, char *out, size_t n);
// Keeps the server's host key algorithms, read from the library's message
// on a failed key exchange, for no_common_key's message.
void note_server_algorithms(host_key_plan *plan, const char *library_message);
// The failure when the server offered none of the kinds wanted.
int no_common_key(const op &o, const host_key_plan &plan);
// Holds the server's host key against the configuration: 0, a status code
// with its message, or k_try_next_key.
int verify_host_key(const op &o, host_key_plan *plan);

// "SHA256:" followed by 43 base64 characters (the prefix and "=" padding
// optional), as ssh-keygen -l prints a fingerprint.
bool fingerprint_well_formed(const char *text);

// The private key of key_file in a new block for wipe_free; a public key,
// or an encrypted key without key_passphrase_file, is refused with
// TARNU_BAD_CONFIG.
int read_key_file(const op &o, char **key, size_t *len);
// Overwrites a block that held a secret, then frees it.
void wipe_free(char *p, size_t n);

} // namespace sftp
