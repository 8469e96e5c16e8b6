// SPDX-License-Identifier: MIT
// Item records for tests, built as the library presets them.
#pragma once

#include "item.h"
#include "tarnu.h"

// A preset record (struct_size 72, size and mtime -1) with a name and path;
// the texts stay the caller's.
inline tarnu_item preset_item(const char *name, const char *path) {
  tarnu_item it;
  tarnu__item_preset(&it);
  it.name = name;
  it.path = path;
  return it;
}
