// SPDX-License-Identifier: MIT
// The registry of backend descriptors.
#pragma once

#include "tarnu.h"

#define TARNU_MAX_BACKENDS 64

// Every capability bit a descriptor may carry; any other is refused.
constexpr uint32_t k_tarnu_known_caps = CAP_RESERVED_01 | CAP_STAT | CAP_KNOWN_META |
                                        CAP_STABLE_ID | CAP_RESERVED_10 | CAP_READ;

// The entry's descriptor copy, or NULL. Valid until an entry is removed.
const tarnu_backend *tarnu__find(const char *id);
// The entry's index, or -1 when id is NULL or not registered.
int tarnu__find_index(const char *id);
// The descriptor copy at index (must be in range).
const tarnu_backend *tarnu__entry(int index);
// 0 when removed (closing the open backend if it was that one), 1 when id is
// NULL or not registered. Writes no message.
int tarnu__unregister(const char *id);
