// SPDX-License-Identifier: MIT
// The catalogue of named assertions a conformance run puts a backend through.
#pragma once

#include "runner.h"

// Runs every assertion that applies to the backend id (NULL finds none),
// opened with config and rooted at root, recording each through check().
// Leaves no backend open once the open succeeded, and frees everything it
// held before it returns.
void run_catalogue(run_report *r, const char *id, const char *config, const char *root);
