// SPDX-License-Identifier: MIT
#include "layout.h"

int tarnu_header_cxx_anchor() { return TARNU_OK; }
