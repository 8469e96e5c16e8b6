// SPDX-License-Identifier: MIT
/* With TARNU_NO_SHORT_NAMES the header defines only the TARNU_-prefixed
 * names, so a host's own F_SIZE, CAP_STAT or FAKE_OP_LIST compile beside it. */
#define TARNU_NO_SHORT_NAMES
#include "tarnu.h"

enum host_names { F_SIZE = 3, CAP_STAT = 5, FAKE_OP_LIST = 7 };

_Static_assert(TARNU_F_SIZE == 0x01u && TARNU_F_LOCATOR == 0x20u, "prefixed field bits");
_Static_assert(TARNU_CAP_STAT == 0x02u && TARNU_CAP_STABLE_ID == 0x08u, "prefixed caps");
_Static_assert(TARNU_FAKE_OP_LIST == 2 && TARNU_FAKE_OP_CANCEL_AFTER == 6, "prefixed fake ops");

int tarnu_header_prefixed_anchor(void) { return F_SIZE + CAP_STAT + FAKE_OP_LIST; }
