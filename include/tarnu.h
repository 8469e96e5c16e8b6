// SPDX-License-Identifier: MIT
/*
 * tarnu: one uniform way for a host application to browse the folders and
 * files that pluggable backends hold.
 *
 * The library touches no storage itself. A host registers backends (plain
 * descriptors with five operation slots), opens one, lists folders page by
 * page, looks paths up, resolves locators, and reads every result through
 * accessors or as one JSON document. Every answer a backend gives is checked
 * against a strict contract before it reaches the host.
 *
 * Conventions that hold for every function below:
 * - Status codes are the TARNU_* values; functions that can fail return one
 *   (or NULL, or a negated code, where stated) and leave a message with that
 *   code in the process-wide last-error slot (tarnu_last_error).
 * - Every record and text the library returns is owned by the library, is
 *   read-only to the host and lives until the call named in its comment.
 * - Texts are NUL-terminated UTF-8.
 * - The library serves one caller at a time; only tarnu_cancel may be called
 *   while another call runs.
 * - From inside its open, list, stat, locator or read operation a backend
 *   may call tarnu_cancel, tarnu_cancel_requested, tarnu_backend_error and
 *   the functions that only read (the item accessors, tarnu_count,
 *   tarnu_item_at, tarnu_more, tarnu_rejected, tarnu_got, the registry
 *   accessors, tarnu_strerror, tarnu_version, tarnu_last_error, tarnu_last_code, tarnu_conformance_assertions,
 *   tarnu_fake_calls). Every other function fails there at once with
 *   TARNU_INVALID_ARG, "called from inside a backend operation", and changes
 *   nothing else (NULL, "{}" or -TARNU_INVALID_ARG where those are the
 *   function's failures). The close operation runs after the backend has
 *   stopped being the open one: calls from there find no open backend.
 */
#ifndef TARNU_H
#define TARNU_H

#include <stdint.h>

/* The version of this header: the interface it declares. The minor number
 * moves with each new version node of the library's symbols (1.1 declares
 * TARNU_1.1), the major one with a change that breaks callers. A host
 * compares TARNU_VERSION_NUMBER at compile time and tarnu_version() at run
 * time. */
#define TARNU_VERSION_MAJOR 1
#define TARNU_VERSION_MINOR 1
#define TARNU_VERSION_PATCH 0
#define TARNU_VERSION_STRING "1.1.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH: 10100 for 1.1.0. */
#define TARNU_VERSION_NUMBER (TARNU_VERSION_MAJOR * 10000 + TARNU_VERSION_MINOR * 100 + TARNU_VERSION_PATCH)

/* Exported functions carry default visibility when the library itself is
 * built (everything else in it is hidden). */
#if defined(TARNU_BUILDING) && defined(__GNUC__)
#define TARNU_API __attribute__((visibility("default")))
#else
#define TARNU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Status codes
 * ------------------------------------------------------------------------- */

#define TARNU_OK 0
#define TARNU_NO_BACKEND 1  /* no registered backend has the requested id */
#define TARNU_NOT_OPEN 2    /* the operation needs an open backend */
#define TARNU_NOT_FOUND 3   /* a backend found nothing at the path */
#define TARNU_ACCESS 4      /* a backend refused access to the path */
#define TARNU_TRANSPORT 5   /* a backend failed or broke its contract */
#define TARNU_UNSUPPORTED 6 /* the open backend cannot do the operation */
#define TARNU_CANCELLED 7   /* the cancel flag was seen */
#define TARNU_BAD_CONFIG 8  /* a configuration or tree text is not acceptable */
#define TARNU_INVALID_ARG 9 /* a caller's argument is unacceptable */
#define TARNU_OOM 10        /* memory ran out; also a full registry */

/* ---------------------------------------------------------------------------
 * Item record
 * ------------------------------------------------------------------------- */

/* Bits of tarnu_item.fields: which optional fields are present. Each
 * TARNU_-prefixed name also has its short form (F_SIZE, CAP_STAT,
 * FAKE_OP_LIST, ...), defined unless the host defines TARNU_NO_SHORT_NAMES
 * before including this header (for a host with names of its own that
 * would collide). */
#define TARNU_F_SIZE 0x01u
#define TARNU_F_MTIME 0x02u
#define TARNU_F_TITLE 0x04u
#define TARNU_F_YEAR 0x08u
#define TARNU_F_ID 0x10u
#define TARNU_F_LOCATOR 0x20u
#ifndef TARNU_NO_SHORT_NAMES
#define F_SIZE TARNU_F_SIZE
#define F_MTIME TARNU_F_MTIME
#define F_TITLE TARNU_F_TITLE
#define F_YEAR TARNU_F_YEAR
#define F_ID TARNU_F_ID
#define F_LOCATOR TARNU_F_LOCATOR
#endif

/* One entry (folder or file), version 1: 72 bytes. */
typedef struct tarnu_item {
  uint32_t struct_size; /* 72 in every record the library makes or presets */
  uint32_t fields;      /* F_* bits of the optional fields present */
  const char *name;     /* the entry's own name: one path segment */
  const char *path;     /* the entry's full path, as the backend spells it */
  int32_t is_folder;    /* 1 folder, 0 file */
  int32_t year;         /* with F_YEAR: 1800..9999 */
  int64_t size;         /* with F_SIZE: bytes; -1 in library records when absent */
  int64_t mtime_ms;     /* with F_MTIME: ms; -1 in library records when absent */
  const char *title;    /* with F_TITLE */
  const char *id;       /* with F_ID: the backend's own identifier */
  const char *locator;  /* with F_LOCATOR */
} tarnu_item;

/* ---------------------------------------------------------------------------
 * Backend contract
 * ------------------------------------------------------------------------- */

/* Capability bits of tarnu_backend.caps; any other bit is refused. */
#define TARNU_CAP_RESERVED_01 0x01u
#define TARNU_CAP_STAT 0x02u       /* the backend has a stat operation */
#define TARNU_CAP_KNOWN_META 0x04u /* the backend may set F_TITLE and F_YEAR */
#define TARNU_CAP_STABLE_ID 0x08u  /* the backend may set F_ID */
#define TARNU_CAP_RESERVED_10 0x10u
#define TARNU_CAP_READ 0x20u       /* since TARNU_1.1: the backend has a read operation */
#ifndef TARNU_NO_SHORT_NAMES
#define CAP_READ TARNU_CAP_READ
#define CAP_RESERVED_01 TARNU_CAP_RESERVED_01
#define CAP_STAT TARNU_CAP_STAT
#define CAP_KNOWN_META TARNU_CAP_KNOWN_META
#define CAP_STABLE_ID TARNU_CAP_STABLE_ID
#define CAP_RESERVED_10 TARNU_CAP_RESERVED_10
#endif

/* The record handed to a backend's list operation, version 1: 64 bytes. */
typedef struct tarnu_list_request {
  uint32_t struct_size;      /* in: 64 */
  const char *cursor;        /* in: NULL on the first page, else the last next_cursor */
  tarnu_item *items;         /* in: cap preset records to fill */
  uint64_t cap;              /* in: the most records the backend may fill, 1..65536 */
  uint64_t count;            /* out: records filled, from the first; preset 0 */
  int32_t more;              /* out: nonzero when entries remain; preset 0 */
  const char *next_cursor;   /* out: cursor for the next page; read only with more */
  volatile int *cancel;      /* in: nonzero asks the backend to stop with TARNU_CANCELLED;
                                a host may raise it from another thread, so read it with
                                an atomic load (__atomic_load_n(cancel, __ATOMIC_RELAXED)) */
} tarnu_list_request;

/* Since TARNU_1.1. The record handed to a backend's read operation: 56
 * bytes. The backend reads up to len bytes of the file at path, from byte
 * offset on, into buf[0..len-1] and stores how many it wrote in got.
 * - It writes nothing at or past buf[len], and keeps no pointer to buf (or to
 *   the request) once it returns: the buffer is the host's own.
 * - It returns 0 with got == len, or with got below len only when the end of
 *   the file came first: got is 0 at or past the end. A count short of len
 *   inside the file breaks the contract (the library asks again where the
 *   count ended and fails the read with TARNU_TRANSPORT when more comes).
 * - A folder is TARNU_INVALID_ARG, a missing path TARNU_NOT_FOUND; a raised
 *   cancel flag asks it to stop with TARNU_CANCELLED (read *cancel
 *   atomically, or call tarnu_cancel_requested, which reads the same flag).
 * len is at most TARNU_READ_MAX; it may be 0 (buf may then be NULL). */
typedef struct tarnu_read_request {
  uint32_t struct_size; /* in: 56 */
  const char *path;     /* in: the file's path, as the host gave it */
  uint64_t offset;      /* in: the first byte to read */
  void *buf;            /* in: len bytes of room, the host's own buffer */
  uint64_t len;         /* in: the most bytes to write */
  uint64_t got;         /* out: the bytes written, from buf[0]; preset 0 */
  volatile int *cancel; /* in: nonzero asks the backend to stop */
} tarnu_read_request;

/* The most bytes one tarnu_read call (and one read request) may ask for. */
#define TARNU_READ_MAX (64u * 1024u * 1024u)

/* Sizes of the descriptor's versions: version 1 ends after close; version
 * 2 (since TARNU_1.1) adds the read slot. */
#define TARNU_BACKEND_V1_SIZE 72u
#define TARNU_BACKEND_V2_SIZE 80u

/*
 * A backend descriptor, version 2: 80 bytes (version 1, the first 72 bytes,
 * is still accepted: a descriptor of 72 to 79 bytes has no read slot). Every operation receives ctx
 * first and returns a status code. The texts a backend puts into records and
 * next_cursor stay the backend's; the library copies what it keeps before it
 * returns to the host or calls the backend again, and never frees them.
 *
 * open(ctx, config): config is a JSON object text, valid during the call.
 *   0 makes the backend the open one; close is then called exactly once.
 * list(ctx, path, req): fills req->items[0..count-1], sets count, more and,
 *   with more, a non-empty next_cursor. Must not write past cap records.
 * stat(ctx, path, out): describes the item at path in the preset record.
 *   Required with CAP_STAT, ignored without.
 * locator(ctx, path, out, out_len): writes a NUL-terminated locator text and
 *   nothing at or past out_len; TARNU_INVALID_ARG when it does not fit.
 * close(ctx): the backend stops being the open one.
 * read(ctx, req): since version 2; see tarnu_read_request. Required with
 *   CAP_READ, which needs a struct_size of at least 80; ignored without.
 */
typedef struct tarnu_backend {
  uint32_t struct_size; /* at least 72; 80 or more for a read slot; bytes past 80 are not read */
  const char *id;       /* [a-z0-9][a-z0-9-]{0,31} */
  uint32_t caps;        /* CAP_* bits */
  void *ctx;            /* passed unchanged to every operation; never read */
  int (*open)(void *ctx, const char *config);
  int (*list)(void *ctx, const char *path, tarnu_list_request *req);
  int (*stat)(void *ctx, const char *path, tarnu_item *out);
  int (*locator)(void *ctx, const char *path, char *out, uint64_t out_len);
  void (*close)(void *ctx);
  int (*read)(void *ctx, tarnu_read_request *req); /* version 2 */
} tarnu_backend;

/* ---------------------------------------------------------------------------
 * Errors and version
 *
 * One process-wide last-error slot holds a text (at most 1023 bytes) and its
 * code. The text is always valid UTF-8: where a message quotes a caller's or
 * a backend's text, bytes of it that form no valid character are written as
 * \xHH, and a message too long for the slot is cut at a character boundary. A failing call writes it; a successful call either clears it or
 * leaves it as it was. Calls that clear it on success: tarnu_register,
 * tarnu_reset (always), tarnu_open, tarnu_list and tarnu_list_all (before
 * their first page), tarnu_get, tarnu_locator, tarnu_fake_load_tree,
 * tarnu_fake_register, tarnu_fake_set_caps (when it registers anew), tarnu_read and
 * tarnu_conformance (when every assertion held). All others leave it.
 * tarnu_open, tarnu_get, tarnu_locator and tarnu_read clear it before they
 * call the backend, so a notice the backend leaves (tarnu_backend_notice)
 * stands when they succeed.
 * ------------------------------------------------------------------------- */

/* The last-error text: the slot's own buffer, never NULL, "" when clear.
 * Its content changes with the next call that writes the slot. A text with
 * code 0 is a notice: something was dropped ("rejected entry: ...", or a
 * backend's own notice, tarnu_backend_notice) or a conformance run found
 * failures, while the call itself succeeded. */
TARNU_API const char *tarnu_last_error(void);
/* The code that goes with tarnu_last_error(): 0 when clear or a notice. */
TARNU_API int tarnu_last_code(void);
/* The static name of the absolute value of code: "ok", "no_backend",
 * "not_open", "not_found", "access", "transport", "unsupported",
 * "cancelled", "bad_config", "invalid_arg", "oom"; "unknown" above 10 (and
 * for INT_MIN). Never NULL; never fails. */
TARNU_API const char *tarnu_strerror(int code);
/* The static version text of the library that runs: "1.1.0" for this one
 * (before 1.1.0 it said "1.0.0"). Compare with TARNU_VERSION_STRING, the
 * header's. */
TARNU_API const char *tarnu_version(void);

/* Since TARNU_1.1. A backend's own reason for a failure: called by a
 * backend from inside its open, list, stat, locator or read operation just
 * before it returns code (1..10), it puts a copy of message with code into
 * the last-error slot, so that the host reads that text instead of the
 * library's generic "<operation> '<path>': <name>". The text is kept only
 * when it was given during the very call that returns its code: a failure
 * without a message of its own always gets the generic one, never a text
 * left by an earlier call. The copy is cut at a character boundary to fit
 * the slot; control bytes and bytes that are not valid UTF-8 are written as
 * \xHH. Returns code. Called outside a backend's operation, with code
 * outside 1..10 or with a NULL message, it changes nothing and returns
 * TARNU_INVALID_ARG. The message should name the backend, the operation and
 * the path, and never a secret. */
TARNU_API int tarnu_backend_error(int code, const char *message);

/* Since TARNU_1.1. A backend's notice: called by a backend from inside its
 * open, list, stat, locator or read operation, it puts a copy of message with
 * code 0 into the last-error slot, for something the backend dropped or
 * found wanting while the operation itself succeeds (e.g. lines of a
 * server's reply it could not read and skipped). The text stands when the
 * host's call succeeds; when the call fails, its failure message replaces it
 * (the backend's own from tarnu_backend_error, or the generic one). As with
 * every notice, a later one (another notice of the backend, a rejected
 * entry) replaces it, and the next call that clears the slot clears it. The
 * copy is escaped and cut as tarnu_backend_error's. Returns 0. Called outside
 * a backend's operation or with a NULL message, it changes nothing and
 * returns TARNU_INVALID_ARG. The message should name the backend, the
 * operation and the path, and never a secret. */
TARNU_API int tarnu_backend_notice(const char *message);

/* ---------------------------------------------------------------------------
 * Items
 *
 * Every record a backend returns is validated before it reaches the host,
 * by these rules in order (the first broken one is the reason): the record
 * exists; name not NULL; name not empty (allowed for a single lookup); name
 * not "." or ".."; no "/" in name; name valid UTF-8; path not NULL or empty;
 * path valid UTF-8; path not the listed folder (trailing slashes ignored);
 * is_folder 0 or 1; F_SIZE/F_MTIME values not negative; F_YEAR in
 * 1800..9999; F_TITLE, F_ID, F_LOCATOR texts present and valid UTF-8.
 * ------------------------------------------------------------------------- */

/* Checks item as an entry listed from listed_folder (NULL: no folder).
 * Returns 0 when it is valid, leaving the slot unchanged; otherwise
 * TARNU_INVALID_ARG with "item rejected: <reason>". The record stays the
 * caller's. */
TARNU_API int tarnu_validate_item(const tarnu_item *item, const char *listed_folder);

/* Accessors. item may be NULL; they never fail and never touch the slot.
 * A text returned is the record's own or a static "", and lives as long as
 * the record. Defaults: for a NULL record "", 0 or -1; for an absent field
 * bit -1 (size, mtime), 0 (year) or "" (title, id, locator); a NULL text
 * reads as "". */
TARNU_API const char *tarnu_item_name(const tarnu_item *item);
TARNU_API const char *tarnu_item_path(const tarnu_item *item);
/* is_folder as stored (1 folder, 0 file in every validated record). */
TARNU_API int tarnu_item_is_folder(const tarnu_item *item);
TARNU_API int64_t tarnu_item_size(const tarnu_item *item);
TARNU_API int64_t tarnu_item_mtime_ms(const tarnu_item *item);
/* 1 when mask is not 0 and every bit of it is set in fields, else 0. */
TARNU_API int tarnu_item_has(const tarnu_item *item, unsigned mask);
TARNU_API unsigned tarnu_item_fields(const tarnu_item *item);
TARNU_API const char *tarnu_item_title(const tarnu_item *item);
TARNU_API int tarnu_item_year(const tarnu_item *item);
/* The backend's own identifier of the item (F_ID). */
TARNU_API const char *tarnu_item_backend_id(const tarnu_item *item);
TARNU_API const char *tarnu_item_locator(const tarnu_item *item);

/* ---------------------------------------------------------------------------
 * Registry
 * ------------------------------------------------------------------------- */

/* Registers a backend: checks the descriptor and appends a copy of it (its
 * first 80 bytes, or 72 for a version-1 descriptor under 80) and of its id to
 * the registry (at most 64 entries, in registration order; stat is dropped
 * from the copy without CAP_STAT, read without CAP_READ). The caller's
 * descriptor and id need not outlive the call.
 * Returns 0 and clears the slot; on failure the registry is unchanged and
 * the code is TARNU_INVALID_ARG (NULL descriptor, struct_size below 72, id
 * not [a-z0-9][a-z0-9-]{0,31}, open/list/locator/close missing, caps outside
 * 0x3f, CAP_STAT without stat, CAP_READ with a struct_size below 80 or
 * without read, id already registered) or TARNU_OOM (registry full, or out
 * of memory). */
TARNU_API int tarnu_register(const tarnu_backend *backend);
/* Back to the starting state: closes the open backend (its close runs),
 * empties the registry, sets the page size to 256, releases the result
 * texts and clears the slot. The cancel flag and the fake backend's own
 * settings and tree are left alone. */
TARNU_API void tarnu_reset(void);
/* The number of registered backends. */
TARNU_API int tarnu_backend_count(void);
/* The id of the entry at index (registration order), or "" out of range.
 * The text is the library's; it lives until the entry is removed. */
TARNU_API const char *tarnu_backend_id(int index);
/* The caps of the entry at index, or -1 out of range. */
TARNU_API int tarnu_backend_caps(int index);

/* ---------------------------------------------------------------------------
 * Plugins: backends in shared objects
 * ------------------------------------------------------------------------- */

/* A plugin exports one function with C linkage under this name, of this
 * type, returning its descriptor (or NULL). The descriptor need only live
 * until it is registered; its ctx and operations stay valid while the
 * plugin is loaded. A plugin needs this header only, not the library: the
 * tarnu_* functions it calls (tarnu_backend_error, tarnu_cancel_requested,
 * ...) are found in the libtarnu.so that loads it, also in a host that
 * loaded that library with dlopen(RTLD_LOCAL), as a Java VM does. */
#define TARNU_PLUGIN_ENTRY "tarnu_plugin_backend"
typedef const tarnu_backend *(*tarnu_plugin_entry)(void);
/* Since 1.1.0. Marks the entry point's definition, so that it stays
 * exported from a plugin built with -fvisibility=hidden and has C linkage
 * in C++:
 *   TARNU_PLUGIN_EXPORT const tarnu_backend *tarnu_plugin_backend(void) { ... } */
#if defined(__GNUC__)
#define TARNU_PLUGIN_VISIBLE __attribute__((visibility("default")))
#else
#define TARNU_PLUGIN_VISIBLE
#endif
#ifdef __cplusplus
#define TARNU_PLUGIN_EXPORT extern "C" TARNU_PLUGIN_VISIBLE
#else
#define TARNU_PLUGIN_EXPORT TARNU_PLUGIN_VISIBLE
#endif

/* Since TARNU_1.1. Loads a plugin and registers the backend it describes.
 * name_or_file holding a '/' is a file (relative to the working folder
 * unless it starts with '/'); anything else is a NAME,
 * [a-z0-9][a-z0-9-]{0,31}, looked up as tarnu-NAME.so in the folders of the
 * environment variable TARNU_BACKEND_PATH (separated by ':'), then in the
 * plugin folder of this library: tarnu/backends beside libtarnu.so, which
 * is <libdir>/tarnu/backends of the prefix it was installed into, wherever
 * that prefix has since been moved (pkg-config's plugindir, CMake's
 * TARNU_PLUGIN_DIR). A plugin stays loaded until tarnu_reset, which unloads
 * it after closing the open backend.
 * Returns 0 and clears the slot; else TARNU_INVALID_ARG (NULL or empty, a
 * name that does not match, a folder given as the file), TARNU_NOT_FOUND (no
 * such file; no tarnu-NAME.so, the message naming the folders searched),
 * TARNU_ACCESS, TARNU_TRANSPORT (not loadable, no TARNU_PLUGIN_ENTRY, or it
 * returned NULL), TARNU_OOM, or the code tarnu_register gives the
 * descriptor. A plugin that fails is unloaded at once. */
TARNU_API int tarnu_register_plugin(const char *name_or_file);

/* ---------------------------------------------------------------------------
 * Open backend
 *
 * At most one backend is open; listing, lookup and locators go to it.
 * ------------------------------------------------------------------------- */

/* Opens the registered backend id. Whatever is open is closed first (also
 * when this open then fails), and the cancel flag is cleared. config must be
 * a strict JSON text whose root is an object; NULL stands for "{}". The
 * backend's open receives the same text (the library's copy, made before
 * anything is closed), valid only during that call.
 * Returns 0 and clears the slot. Failures: TARNU_NO_BACKEND (id NULL or not
 * registered), TARNU_BAD_CONFIG (config not a JSON object; the backend is
 * not called), TARNU_OOM, or the backend's own code (TARNU_TRANSPORT for a
 * result outside the taxonomy). After a failure no backend is open. */
TARNU_API int tarnu_open(const char *id, const char *config);
/* Closes the open backend, if any (its close runs once, after the library
 * has recorded that none is open), and drops the listing and the looked-up
 * item; tarnu_result_json then describes the empty listing. Never fails;
 * leaves the slot, the cancel flag, the page size and the registry alone. */
TARNU_API void tarnu_close(void);
/* Raises the cancel flag. Touches nothing else, so it is safe from another
 * thread, from a signal handler and from inside a backend's operation. A
 * listing under way stops at its next check with TARNU_CANCELLED; the flag
 * stays raised until tarnu_open, tarnu_list or tarnu_get clears it. */
TARNU_API void tarnu_cancel(void);
/* Since TARNU_1.1. For a backend: nonzero when the library call it serves
 * has been cancelled, so that an operation that waits (connect, TLS and SSH
 * handshakes, authentication, each request and reply) stops with
 * TARNU_CANCELLED. It only reads: callable from inside every operation and
 * from any thread (a backend's own worker threads too), as often as a wait
 * loop likes. What it reads depends on the call under way:
 * - open, stat and read: the cancel flag, which tarnu_open, tarnu_get and
 *   tarnu_read clear at their start, so nonzero means that tarnu_cancel ran
 *   during this call.
 * - list: the flag the request's cancel points at (the library's own flag in
 *   every paging call; a flag raised between two pages stops the next one).
 * - locator: nonzero only when tarnu_cancel ran after this locator call
 *   began. tarnu_locator does not clear the flag, and a flag left raised by
 *   an earlier cancelled listing must not fail a later locator.
 * - no backend operation under way (close included): the flag as it stands.
 * A backend that sees it returns TARNU_CANCELLED soon, leaving itself able to
 * serve the next call (or failing that call cleanly). */
TARNU_API int tarnu_cancel_requested(void);

/* ---------------------------------------------------------------------------
 * Listing
 *
 * One process-wide listing: the accepted entries of the folder listed last,
 * as deep copies in the backend's order. Entries that fail validation are
 * dropped, counted (tarnu_rejected) and leave the notice "rejected entry:
 * <reason>" with code 0 in the slot.
 * ------------------------------------------------------------------------- */

/* Sets the page size asked of the backend, 1..65536 (256 at start and after
 * tarnu_reset); it takes effect at the next page fetched, also in the middle
 * of a listing. Returns 0, or TARNU_INVALID_ARG with the size unchanged. */
TARNU_API int tarnu_set_page_size(int n);
/* Empties the listing, clears the cancel flag and starts a new listing of
 * path (at most 4096 bytes, passed to the backend as given), fetching its
 * first page. Returns 0 or a status code: TARNU_NOT_OPEN, TARNU_INVALID_ARG
 * (path NULL or too long), TARNU_OOM, TARNU_CANCELLED, TARNU_TRANSPORT (the
 * backend broke the contract), or the backend's code. The slot is cleared
 * before the first page. */
TARNU_API int tarnu_list(const char *path);
/* Fetches the next page of the listing under way. Returns 1 when the page
 * was taken and more follow, 0 when it was the last page or there is nothing
 * to fetch, and the negated status code on failure (-TARNU_NOT_OPEN when no
 * backend is open). A failed page leaves the listing, its cursor and its
 * more flag as they were, so the same page can be asked for again. Leaves
 * the slot alone on success (apart from notices). */
TARNU_API int tarnu_list_next(void);
/* tarnu_list(path), then every further page until the backend says no more.
 * Returns 0, or the (positive) code of the first failure; the entries of
 * the pages taken before it stay. */
TARNU_API int tarnu_list_all(const char *path);
/* 1 when the backend said more entries follow the last page, else 0. */
TARNU_API int tarnu_more(void);
/* The number of accepted entries held. */
TARNU_API int tarnu_count(void);
/* The entry at i, or NULL when i is negative or not below tarnu_count().
 * The record and its texts are the library's and stay valid until the
 * listing next changes: the next page (the array may move), tarnu_list,
 * tarnu_list_all, tarnu_decode, tarnu_close, tarnu_open, tarnu_reset. */
TARNU_API const tarnu_item *tarnu_item_at(int i);
/* The number of entries dropped as invalid since the listing started. */
TARNU_API int tarnu_rejected(void);

/* ---------------------------------------------------------------------------
 * Lookup and paths
 * ------------------------------------------------------------------------- */

/* Looks path up through the open backend's stat operation (path passed as
 * given). The item held from an earlier lookup is released first, whatever
 * the outcome, and the cancel flag is cleared. On success the item is held
 * (tarnu_got) and, when out is not NULL, copied into out: n bytes where n is
 * out->struct_size (0 or above 72 means 72), and n is stored back into
 * out->struct_size; out's texts point at the library's copies and share the
 * held item's lifetime (do not free them). Returns 0 and clears the slot.
 * Failures, with out untouched: TARNU_NOT_OPEN, TARNU_INVALID_ARG (path
 * NULL), TARNU_UNSUPPORTED (no CAP_STAT; the backend is not called),
 * TARNU_TRANSPORT (out-of-taxonomy result or an invalid item), TARNU_OOM,
 * or the backend's code. */
TARNU_API int tarnu_get(const char *path, tarnu_item *out);
/* The looked-up item, or NULL when none is held. The record and its texts
 * are the library's, valid until the next tarnu_get or tarnu_close (also
 * run by tarnu_open and tarnu_reset). */
TARNU_API const tarnu_item *tarnu_got(void);
/* Resolves path (passed as given) to the open backend's locator text.
 * Returns a pointer to the library's 8192-byte buffer (a text of at most
 * 8191 bytes, valid until the next tarnu_locator call, which empties it at
 * once), and clears the slot. Returns NULL on failure with the code in
 * tarnu_last_code(): TARNU_NOT_OPEN, TARNU_INVALID_ARG (path NULL),
 * TARNU_TRANSPORT (out-of-taxonomy result, or an empty or non-UTF-8 text),
 * or the backend's code. Does not change the listing, the looked-up item,
 * the result document or the cancel flag. */
TARNU_API const char *tarnu_locator(const char *path);
/* Since TARNU_1.1. Reads up to len bytes of the file at path (passed to the
 * open backend as given) from byte offset on into buf, and stores the count
 * in *got. The host's buffer goes to the backend as it is, without a copy.
 * Returns 0 with *got from 0 to len: below len only at the end of the file,
 * and 0 at or past it; the slot is cleared. The cancel flag is cleared at
 * the start, as by tarnu_get. *got is 0 after every failure (when got is not
 * NULL); buf may then hold bytes the backend wrote. Failures:
 * TARNU_NOT_OPEN, TARNU_INVALID_ARG (path or got NULL; buf NULL with len
 * above 0; len above TARNU_READ_MAX; and from the backend: path a folder),
 * TARNU_UNSUPPORTED (the open backend has no CAP_READ; it is not called),
 * TARNU_NOT_FOUND, TARNU_ACCESS, TARNU_CANCELLED (also when the flag was
 * raised during a call that otherwise succeeded), TARNU_OOM, or
 * TARNU_TRANSPORT (the backend failed, returned a code outside the taxonomy,
 * a count above len, or a short count inside the file). The backend's own
 * message (tarnu_backend_error) reaches the slot; else it reads
 * "read '<path>': <name>". Does not change the listing, the looked-up item
 * or the result document. */
TARNU_API int tarnu_read(const char *path, uint64_t offset, void *buf, uint64_t len,
                         uint64_t *got);

/* Joins a folder path and one name: the folder without its trailing
 * slashes, one "/", the name ("/" + name for "/" or ""). Pure text: needs no
 * backend. Returns a pointer to the library's 4097-byte buffer, valid until
 * the next successful call; the slot is left alone. Returns NULL with
 * TARNU_INVALID_ARG when an argument is NULL, the name is "", ".", ".." or
 * holds "/", either text is not valid UTF-8, or the result would exceed
 * 4096 bytes; the buffer then keeps the previous result. */
TARNU_API const char *tarnu_path_join(const char *folder, const char *name);

/* ---------------------------------------------------------------------------
 * JSON
 * ------------------------------------------------------------------------- */

/* One compact JSON text describing the last result: the listing
 * {"backend","path","count","more","rejected","items":[...]}, the lookup
 * {"backend","item"} after tarnu_get, or the report after a conformance run.
 * Never NULL; "{}" when no document could be produced (out of memory, or a
 * listed path that is not valid UTF-8). The text is the library's: valid
 * until the next call of tarnu_result_json that builds a document, or
 * tarnu_reset (a report stays valid until the next run or tarnu_reset).
 * Never fails through the status codes; leaves the slot alone. */
TARNU_API const char *tarnu_result_json(void);
/* Reads a listing document (the listing form of tarnu_result_json, or a
 * bare array of item objects) into the listing, without any backend. The
 * listing is emptied first; every entry is validated like a backend's, and
 * refused ones are counted with a notice. Returns 0 (the slot is left as it
 * was, apart from notices), or TARNU_INVALID_ARG ("decode: NULL",
 * "decode: not JSON", "decode: expected an items array") with an empty
 * listing, or TARNU_OOM with the entries accepted so far. */
TARNU_API int tarnu_decode(const char *text);

/* ---------------------------------------------------------------------------
 * Fake backend (for tests)
 *
 * An in-memory backend registered under "fake", with switchable caps
 * (0x0f at start), injected faults, call counters and a page limit taken
 * from the open configuration's "page_size". Its settings and tree survive
 * close and tarnu_reset. Locators are "fake://" followed by the item's path.
 *
 * Reading (since TARNU_1.1) is switched on by giving it CAP_READ
 * (tarnu_fake_set_caps(0x2f)); without it the fake is what it was before
 * reading existed. Every fake file then has content: the text of its
 * "content" key, or else as many bytes as its size (0 without F_SIZE) from a
 * generator seeded by its path, so that a test can compute them: with h the
 * 64-bit FNV-1a hash of the path's bytes (offset basis 14695981039346656037,
 * prime 1099511628211) and mix the SplitMix64 finaliser (add
 * 0x9E3779B97F4A7C15; xor-shift 30, times 0xBF58476D1CE4E5B9; xor-shift 27,
 * times 0x94D049BB133111EB; xor-shift 31), byte i is byte i % 8 (from the
 * least significant) of mix(h + i / 8), all arithmetic modulo 2^64. A read
 * of a folder is TARNU_INVALID_ARG, of a missing path TARNU_NOT_FOUND, and a
 * raised cancel flag stops it with TARNU_CANCELLED.
 * ------------------------------------------------------------------------- */

/* Fault and counter numbers of tarnu_fake_set_fault / tarnu_fake_calls. */
#define TARNU_FAKE_OP_OPEN 1
#define TARNU_FAKE_OP_LIST 2
#define TARNU_FAKE_OP_LIST_NEXT 3
#define TARNU_FAKE_OP_STAT 4
#define TARNU_FAKE_OP_LOCATOR 5
#define TARNU_FAKE_OP_CANCEL_AFTER 6
#define TARNU_FAKE_OP_READ 7        /* since TARNU_1.1 */
#define TARNU_FAKE_OP_READ_SHORT 8  /* since TARNU_1.1 */
#define TARNU_FAKE_OP_READ_OVER 9   /* since TARNU_1.1 */
#ifndef TARNU_NO_SHORT_NAMES
#define FAKE_OP_OPEN TARNU_FAKE_OP_OPEN
#define FAKE_OP_LIST TARNU_FAKE_OP_LIST
#define FAKE_OP_LIST_NEXT TARNU_FAKE_OP_LIST_NEXT
#define FAKE_OP_STAT TARNU_FAKE_OP_STAT
#define FAKE_OP_LOCATOR TARNU_FAKE_OP_LOCATOR
#define FAKE_OP_CANCEL_AFTER TARNU_FAKE_OP_CANCEL_AFTER
#define FAKE_OP_READ TARNU_FAKE_OP_READ
#define FAKE_OP_READ_SHORT TARNU_FAKE_OP_READ_SHORT
#define FAKE_OP_READ_OVER TARNU_FAKE_OP_READ_OVER
#endif

/* Replaces the fake tree with the one json describes: a root node object
 * with "name", optional "path", "children", "folder", "size", "raw_size",
 * "mtime_ms", "title", "year", "id", "content" (since TARNU_1.1: a file's
 * content as text; without "size" the file's size is its length), and on
 * the root a "generate" array of {"path","count","folders","size"} entries. Returns 0 and clears the slot.
 * TARNU_INVALID_ARG for NULL and TARNU_BAD_CONFIG for a text that is not
 * JSON leave the old tree; every other failure (TARNU_BAD_CONFIG, TARNU_OOM)
 * leaves an empty tree. */
TARNU_API int tarnu_fake_load_tree(const char *json);
/* Registers the fake backend under "fake" with the current caps, replacing
 * (and, if open, closing) an earlier registration. As tarnu_register. */
TARNU_API int tarnu_fake_register(void);
/* Sets the fake's caps (TARNU_INVALID_ARG for 64 or more; 32 or more, that
 * is CAP_READ, only since TARNU_1.1) and, when it is registered, registers
 * it anew (closing it if it was open). */
TARNU_API int tarnu_fake_set_caps(unsigned caps);
/* Sets fault op (1..9) to value: a nonzero value is what that operation
 * returns (FAKE_OP_READ: the read operation); FAKE_OP_CANCEL_AFTER N
 * cancels the listing after N entries once; FAKE_OP_READ_SHORT N above 0
 * stops every read after at most N bytes, also inside the file;
 * FAKE_OP_READ_OVER nonzero makes every successful read report len + 1
 * bytes (writing no more than len). op 0 clears every fault and every
 * counter. TARNU_INVALID_ARG for another op. Leaves the slot alone on
 * success. */
TARNU_API int tarnu_fake_set_fault(int op, int value);
/* The call counter of op (1..9; FAKE_OP_READ counts read calls, and the
 * counters of 6, 8 and 9 stay 0), or -1 for another op. */
TARNU_API int tarnu_fake_calls(int op);

/* ---------------------------------------------------------------------------
 * Conformance
 * ------------------------------------------------------------------------- */

/* Runs the catalogue of named assertions against the registered backend id:
 * registration, open, root listing, paging, determinism, child folder,
 * stat, missing paths, locators, reading (only with CAP_READ, since
 * TARNU_1.1: a root file read whole against its listed size, overlapping
 * ranges, at and past the end, a folder, a missing path, the read slot's
 * buffer and cancel flag), cancellation and close. config is the
 * configuration for its open (NULL means "{}"); root the folder treated as
 * its root (NULL means "/"). The run closes whatever backend was open and
 * ends with the page size at 256. The JSON report becomes
 * tarnu_result_json() ({"backend","assertions","failed","checks":[...]}).
 * Returns 0 when every recorded assertion held (the slot is cleared), else
 * the number of failed assertions (the notice "conformance: F of N
 * assertions failed" with code 0), or TARNU_OOM with code 10 when no report
 * could be started. */
TARNU_API int tarnu_conformance(const char *id, const char *config, const char *root);
/* The number of assertions the last run that reached its report recorded;
 * 0 before any run. */
TARNU_API int tarnu_conformance_assertions(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNU_H */
