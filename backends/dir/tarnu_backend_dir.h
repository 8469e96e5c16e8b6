// SPDX-License-Identifier: MIT
/*
 * The "dir" backend: a read-only view of one local folder.
 *
 * Configuration: the keys are listed once, in backends/dir/README.md.
 * Items carry name, path ("/" plus the path under the root), the folder
 * flag, size (files) and modification time (not before 1970: the item
 * rules take no negative times, so an earlier time is left out). A folder
 * lists in byte order of its shown names; only regular files and folders
 * are shown, and everything else (symbolic links, FIFOs, sockets, devices)
 * is not found through every operation. Names that are not valid UTF-8 are
 * shown escaped (see backends/README.md). Paths never leave the root: "." and ".."
 * are refused, symbolic links are never followed, and every path is walked
 * one segment at a time from the root's descriptor. Nothing is written.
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
