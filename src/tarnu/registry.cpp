// SPDX-License-Identifier: MIT
// The registry: up to 64 descriptor copies in registration order, each with
// its own copy of the id.
#include "registry.h"

#include <stdlib.h>
#include <string.h>

#include "errors.h"
#include "item.h"
#include "listing.h"
#include "open.h"
#include "plugin.h"
#include "result.h"

namespace {

// Slots 0 to s_reg_n - 1 are in use without gaps, and the rest stay zeroed. Each used slot owns
// its id, a heap text that must be freed once when the entry goes.
tarnu_backend s_reg[TARNU_MAX_BACKENDS];
int s_reg_n;

constexpr uint32_t k_known_caps = k_tarnu_known_caps;
static_assert(sizeof(tarnu_backend) == TARNU_BACKEND_V2_SIZE, "descriptor version 2 is 80 bytes");

int id_char_ok(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return 1;
  return !first && c == '-';
}

int id_ok(const char *id) {
  if (!id || !id[0]) return 0;
  size_t n = 0;
  // A 32-character id passes; a 33rd character fails at n = 32, so a longer text is not read any
  // further.
  for (; id[n]; ++n)
    if (n >= 32 || !id_char_ok(id[n], n == 0)) return 0;
  return 1;
}

}  // namespace

int tarnu__find_index(const char *id) {
  if (!id) return -1;
  for (int i = 0; i < s_reg_n; ++i)
    if (strcmp(s_reg[i].id, id) == 0) return i;
  return -1;
}

const tarnu_backend *tarnu__find(const char *id) {
  int i = tarnu__find_index(id);
  return i < 0 ? nullptr : &s_reg[i];
}

// The address belongs to the slot, not to the backend: after an earlier entry is removed, the same
// pointer shows the entry that followed.
const tarnu_backend *tarnu__entry(int index) { return &s_reg[index]; }

int tarnu__unregister(const char *id) {
  int i = tarnu__find_index(id);
  if (i < 0) return 1;
  // The open backend is tracked by index. With entry 3 open, removing entry 1 moves it to slot 2,
  // so the open index must drop too. Closing reaches the backend through its slot, so it comes
  // before the slot is overwritten.
  int open = tarnu__open_index();
  if (open == i)
    tarnu_close();
  else if (open > i)
    tarnu__open_shift_down();
  free(const_cast<char *>(s_reg[i].id));
  memmove(&s_reg[i], &s_reg[i + 1], sizeof s_reg[0] * static_cast<size_t>(s_reg_n - i - 1));
  --s_reg_n;
  // The move leaves a second copy of the last entry behind; zeroing it keeps each id with one
  // owner.
  memset(&s_reg[s_reg_n], 0, sizeof s_reg[0]);
  return 0;
}

extern "C" {

int tarnu_register(const tarnu_backend *b) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  if (!b) return tarnu__fail(TARNU_INVALID_ARG, "register: NULL backend");
  // Checked before any other field, since struct_size tells how much of the descriptor may be
  // read.
  if (b->struct_size < TARNU_BACKEND_V1_SIZE)
    return tarnu__fail(TARNU_INVALID_ARG, "register: struct_size %u < v1 size %u", b->struct_size,
                       TARNU_BACKEND_V1_SIZE);
  if (!id_ok(b->id))
    return tarnu__fail(TARNU_INVALID_ARG, "register: id must match [a-z0-9][a-z0-9-]{0,31}");
  if (!b->open || !b->list || !b->locator || !b->close)
    return tarnu__fail(TARNU_INVALID_ARG, "register '%s': open/list/locator/close required", b->id);
  if (b->caps & ~k_known_caps)
    return tarnu__fail(TARNU_INVALID_ARG, "register '%s': unknown capability bits 0x%x", b->id,
                       b->caps & ~k_known_caps);
  if ((b->caps & CAP_STAT) && !b->stat)
    return tarnu__fail(TARNU_INVALID_ARG, "register '%s': CAP_STAT without stat()", b->id);
  // The read slot exists only in a version-2 descriptor: in a smaller one
  // those bytes are not the backend's to offer, and are never read.
  if ((b->caps & CAP_READ) && b->struct_size < TARNU_BACKEND_V2_SIZE)
    return tarnu__fail(TARNU_INVALID_ARG, "register '%s': CAP_READ with struct_size %u < v2 size %u",
                       b->id, b->struct_size, TARNU_BACKEND_V2_SIZE);
  if ((b->caps & CAP_READ) && !b->read)
    return tarnu__fail(TARNU_INVALID_ARG, "register '%s': CAP_READ without read()", b->id);
  if (tarnu__find_index(b->id) >= 0)
    return tarnu__fail(TARNU_INVALID_ARG, "register: id '%s' already registered", b->id);
  if (s_reg_n >= TARNU_MAX_BACKENDS)
    return tarnu__fail(TARNU_OOM, "register: registry full (%d)", TARNU_MAX_BACKENDS);
  // The last step that can fail, so a refused registration leaves the table and the count as they
  // were.
  char *id = tarnu__strdup(b->id);
  if (!id) return tarnu__fail(TARNU_OOM, "out of memory");

  // Only the parts of the versions the library knows; the copy is always a
  // whole version-2 record.
  tarnu_backend *e = &s_reg[s_reg_n];
  memset(e, 0, sizeof *e);
  // A size between the two versions copies only the version-1 part, and the zeroed remainder
  // leaves read null.
  memcpy(e, b, b->struct_size >= TARNU_BACKEND_V2_SIZE ? TARNU_BACKEND_V2_SIZE : TARNU_BACKEND_V1_SIZE);
  e->struct_size = sizeof *e;
  e->id = id;
  // An operation offered without its capability bit is dropped, so stat and read are set exactly
  // when their bits are.
  if (!(e->caps & CAP_STAT)) e->stat = nullptr;
  if (!(e->caps & CAP_READ)) e->read = nullptr;
  ++s_reg_n;
  tarnu__clear_error();
  return TARNU_OK;
}

// The close comes first because it calls into the open backend through its slot, and that code may
// lie in a plugin unloaded below.
void tarnu_reset(void) {
  if (tarnu__refused_in_op()) return;
  tarnu_close();
  for (int i = 0; i < s_reg_n; ++i) free(const_cast<char *>(s_reg[i].id));
  memset(s_reg, 0, sizeof s_reg);
  s_reg_n = 0;
  tarnu__unload_plugins();
  tarnu__page_size_reset();
  tarnu__result_reset();
  tarnu__clear_error();
}

int tarnu_backend_count(void) { return s_reg_n; }

const char *tarnu_backend_id(int index) {
  return index >= 0 && index < s_reg_n ? s_reg[index].id : "";
}

// A backend without capabilities gives 0, so a bad index is told apart by -1.
int tarnu_backend_caps(int index) {
  return index >= 0 && index < s_reg_n ? static_cast<int>(s_reg[index].caps) : -1;
}

}  // extern "C"
