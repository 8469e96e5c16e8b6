// SPDX-License-Identifier: MIT
// The one open backend and the cancel flag.
#pragma once

#include "tarnu.h"

// Index of the open backend in the registry, -1 when none is open.
int tarnu__open_index(void);
// Called by the registry when the entry at index is removed while a later
// backend is open: the open index moves down by one.
void tarnu__open_shift_down(void);
// The open backend's descriptor copy, or NULL when none is open.
const tarnu_backend *tarnu__open_backend(void);

// The process-wide cancel flag; read and written atomically.
int *tarnu__cancel_flag(void);
int tarnu__cancelled(void);
void tarnu__cancel_clear(void);

// What tarnu_cancel_requested reads while a backend call runs: the flag at
// flag (the library's own, or a caller's for the conformance suite's direct
// calls), or with NULL whether tarnu_cancel has run since this watch began.
// The watch ends with tarnu__cancel_watch_end, back to the library's flag.
void tarnu__cancel_watch(volatile int *flag);
void tarnu__cancel_watch_end(void);
