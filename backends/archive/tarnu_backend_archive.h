// SPDX-License-Identifier: MIT
/*
 * The "archive" backend: the members of one archive file (zip, tar with or
 * without gzip, bzip2, xz, zstd or lz4 compression, 7z, ISO 9660 images,
 * cpio, and whatever else the archive library reads) browsed as folders.
 * Read-only; nothing is ever extracted.
 *
 * Configuration: the keys (the archive file, and the character set of
 * names that carry no encoding of their own) are listed once, in
 * backends/archive/README.md.
 *
 * The archive's table is read once per open, at the first list, stat or
 * locator, polling the request's cancel flag; member data is skipped, not
 * decompressed, where the format allows. The read is all or nothing: a
 * damaged archive shows no member, and every later call reads it again.
 *
 * The tree: a leading "/" or "./" of a member name is dropped, empty and
 * "." segments collapse, a member with a ".." segment is left out. Folders
 * that only appear as prefixes of member names are shown. Of members with
 * one path the last wins, except that a path with members under it is
 * always a folder. Devices, FIFOs and sockets are left out; hard links are
 * shown as the files they name, and symbolic links as the members they
 * lead to (a folder's entries listed under the link's path; a link that
 * leads out of the archive, nowhere or around a loop is left out with a
 * notice). Items carry the
 * uncompressed size (files) and the modification time where the format has
 * them. Names are shown through the common name scheme (see backends/README.md).
 *
 * Locators: "jar:file://" + the percent-encoded absolute path of the
 * archive + "!/" + the percent-encoded member path; folders have none.
 *
 * Limits: 10,000,000 members, 20,000,000 tree nodes, 4096 bytes per shown
 * path, 2 GiB of name bytes; an archive beyond them is refused.
 */
#ifndef TARNU_BACKEND_ARCHIVE_H
#define TARNU_BACKEND_ARCHIVE_H

#include "tarnu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backend's descriptor, for tarnu_register. The record and its state
 * are static: one instance per process. */
const tarnu_backend *tarnu_backend_archive(void);

#ifdef __cplusplus
}
#endif

#endif
