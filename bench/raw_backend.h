// SPDX-License-Identifier: MIT
// The helper object's interface: a private copy of the library whose fake
// backend the benchmark drives directly through its descriptor.
#pragma once

#include "tarnu.h"

extern "C" {

// Loads tree_json into the private copy's fake, registers and opens it, and
// returns the fake's descriptor (its list slot and ctx), or NULL on failure.
// The texts the list slot hands out stay valid until the next call.
const tarnu_backend *bench_raw_fake_open(const char *tree_json);

}  // extern "C"
