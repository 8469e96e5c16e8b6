// SPDX-License-Identifier: MIT
// The sftp backend's read operation (read.cpp).
#pragma once

#include "lookup.h"
#include "session.h"

namespace sftp {

// The server path of a canonical shown path: the root joined with the
// raw segments, in a new text (sftp.cpp).
int server_path(const op &o, const char *canon, char **out, size_t *out_len);

// Closes the kept file's handle (briefly, on a sound session) and forgets
// it.
void drop_file(state *s);

// The whole read operation; lk is the backend's lookup, for the path.
int read_file(const bk_lookup *lk, state *s, tarnu_read_request *req);

} // namespace sftp
