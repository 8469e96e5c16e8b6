// SPDX-License-Identifier: MIT
// The assertions on reading, run only for a backend with CAP_READ.
#pragma once

#include "runner.h"
#include "tarnu.h"

// Reads through tarnu_read and through the entry's own read slot: one file
// of the root whole and in two overlapping ranges, at and past its end, the
// root folder, a missing path, a small buffer behind a canary and a raised
// cancel flag. The open backend's root listing is taken anew; the listing
// state holds it afterwards.
void check_read(run_report *rep, const tarnu_backend &entry, const char *root,
                const char *missing);
