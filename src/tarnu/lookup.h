// SPDX-License-Identifier: MIT
// The looked-up item held by the stat lookup.
#pragma once

#include "tarnu.h"

extern tarnu_item s_got;
extern unsigned char s_have_got;

// Releases the held item, if any.
void tarnu__got_clear(void);
