// The "dir" backend: a read-only view of one local directory.
//
// Items carry name, path ("/" plus the path under the root, "/" separators),
// is_folder, size (files) and modification time. A folder lists in byte
// order of its entry names; only regular files and folders are shown. Paths
// never leave the root: "." and ".." segments are refused, symbolic links
// are never followed (a path that reaches one gets TARNU_ACCESS), and every
// path is walked segment by segment from the root's descriptor. Nothing is
// ever written.
#ifndef TARNU_TOOL_DIR_BACKEND_H
#define TARNU_TOOL_DIR_BACKEND_H

#include "tarnu.h"

// Fills *out with the descriptor of a dir backend over root (a path, opened
// at the backend's open operation). The descriptor's ctx is owned by the
// caller through dir_backend_free. 0, or TARNU_OOM.
int dir_backend_make(const char *root, tarnu_backend *out);

// Releases the ctx that dir_backend_make allocated. Call it only after the
// library has closed the backend (tarnu_reset or tarnu_close).
void dir_backend_free(tarnu_backend *backend);

#endif
