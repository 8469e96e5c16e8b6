// SPDX-License-Identifier: MIT
/*
 * The "index" backend: the files an index file names, browsed as folders.
 * It serves the tests as the smallest complete backend written the way
 * backends/README.md says a new one is added.
 *
 * Configuration: the keys are listed once, in backends/common/tests/index/README.md.
 *
 * The index holds one file per line: its size in bytes, its modification
 * time in milliseconds (either "-" when unknown) and its path, separated by
 * single spaces, e.g. "12 1680000000000 /docs/notes.txt". A path ending in
 * "/" names a folder. Folders above every path are implied. Paths are raw
 * bytes and are shown through the common name scheme.
 */
#ifndef TARNU_BACKEND_INDEX_H
#define TARNU_BACKEND_INDEX_H

#include "tarnu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backend's descriptor, for tarnu_register. The record and its state
 * are static: one instance per process. */
const tarnu_backend *tarnu_backend_index(void);

#ifdef __cplusplus
}
#endif

#endif
