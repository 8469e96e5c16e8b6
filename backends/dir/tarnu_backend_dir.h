// SPDX-License-Identifier: MIT
/*
 * The "dir" backend: a read-only view of one local folder.
 *
 * Configuration: the keys are listed once, in backends/dir/README.md.
 * Items carry name, path ("/" plus the path under the root), the folder
 * flag, size (files) and modification time (not before 1970: the item
 * rules take no negative times, so an earlier time is left out). A folder
 * lists in byte order of its shown names; only regular files and folders
 * are shown, and everything else (FIFOs, sockets, devices) is not found
 * through every operation. Symbolic links whose target stays under the root
 * are shown as what they lead to, under their own paths (the "links" key:
 * "inside" by default, "none", or "all" to follow them anywhere). Names that
 * are not valid UTF-8 are shown escaped (see backends/README.md). Request
 * paths never leave the root: "." and ".." are refused, and every path is
 * walked one segment at a time from the root's descriptor, links followed
 * by that walk alone. Nothing is written.
 * Locators are "file://" URLs of files; folders have none.
 */
#ifndef TARNU_BACKEND_DIR_H
#define TARNU_BACKEND_DIR_H

#include "tarnu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backend's descriptor, for tarnu_register. The record and its state
 * are static: one instance per process. */
const tarnu_backend *tarnu_backend_dir(void);

#ifdef __cplusplus
}
#endif

#endif
