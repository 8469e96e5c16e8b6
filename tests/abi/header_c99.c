// SPDX-License-Identifier: MIT
#include "layout.h"

int tarnu_header_c99_anchor(void) { return TARNU_OK; }
