// How the command shows items and listings to a person.
#ifndef TARNU_TOOL_SHOW_H
#define TARNU_TOOL_SHOW_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "tarnu.h"

// 1536 -> "1.5 KiB"; below 1024 "N B".
std::string human_size(int64_t size);
// Milliseconds since the epoch -> "2023-11-14T22:13:20Z" (UTC).
std::string iso_time(int64_t mtime_ms);
// The text with every control byte written as \xHH, so that names cannot
// steer the terminal.
std::string printable(const char *text);

// The listing held by the library as a table, one line per entry: kind,
// size ("-" without), modification time ("-" without), name, and title and
// year when present.
void print_listing_table(FILE *f, bool bytes);

// "N entries", then the rejected count and the notice of the last rejected
// entry when there were any, then note (e.g. "incomplete: cancelled") when
// not empty.
void print_listing_footer(FILE *f, const std::string &notice, const std::string &note);

// The item's fields, one per line.
void print_item(FILE *f, const tarnu_item *item);

#endif
