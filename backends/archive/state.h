// SPDX-License-Identifier: MIT
// The archive backend's state, shared by its operations (archive.cpp) and
// its member reads (member.cpp).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <stdint.h>

#include "library.h"
#include "tarnu.h"
#include "texts.h"
#include "tree.h"
#include "zip.h"

namespace arc {

// The member read last, its decoder kept so that the next read in order
// goes on where this one ended.
struct member_cursor {
  struct archive *a; // NULL when none is kept
  source src;
  struct archive_entry *e;
  uint32_t node;
  uint64_t generation; // of the tree the node belongs to
  uint64_t pos;        // bytes of the member's data given out so far
  char *skip;          // room for data skipped on the way to an offset
  // Where the zip member read last lies (a zip read from its directory).
  bool place_valid;
  uint32_t place_node;
  uint64_t place_generation;
  zip_data place;
};

struct arc_state {
  int fd;       // the archive file; -1 while closed
  char *file;   // as configured, for messages
  char *abs;    // absolute path, for locators
  int64_t file_size;
  char charset[48]; // "" for the default
  bool loaded;
  bool from_directory; // the tree came from a zip's central directory
  arc::tree tree;
  uint64_t generation;      // of the tree held
  uint64_t last_generation; // the last one given out
  bk_texts call;            // texts of the last answer
  char cursor[64];
  member_cursor member;
};

// Reads req->len bytes of the file at node id (canon, for messages) from
// req->offset on (member.cpp).
int read_member(arc_state *s, uint32_t id, const char *canon, tarnu_read_request *req);
// Lets the kept decoder go.
void member_cursor_free(member_cursor *c);

} // namespace arc
