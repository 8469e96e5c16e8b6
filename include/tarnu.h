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
 */
#ifndef TARNU_H
#define TARNU_H

#include <stdint.h>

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

/* Bits of tarnu_item.fields: which optional fields are present. */
#define F_SIZE 0x01u
#define F_MTIME 0x02u
#define F_TITLE 0x04u
#define F_YEAR 0x08u
#define F_ID 0x10u
#define F_LOCATOR 0x20u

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
#define CAP_RESERVED_01 0x01u
#define CAP_STAT 0x02u       /* the backend has a stat operation */
#define CAP_KNOWN_META 0x04u /* the backend may set F_TITLE and F_YEAR */
#define CAP_STABLE_ID 0x08u  /* the backend may set F_ID */
#define CAP_RESERVED_10 0x10u

/* The record handed to a backend's list operation, version 1: 64 bytes. */
typedef struct tarnu_list_request {
  uint32_t struct_size;      /* in: 64 */
  const char *cursor;        /* in: NULL on the first page, else the last next_cursor */
  tarnu_item *items;         /* in: cap preset records to fill */
  uint64_t cap;              /* in: the most records the backend may fill, 1..65536 */
  uint64_t count;            /* out: records filled, from the first; preset 0 */
  int32_t more;              /* out: nonzero when entries remain; preset 0 */
  const char *next_cursor;   /* out: cursor for the next page; read only with more */
  volatile int *cancel;      /* in: nonzero asks the backend to stop with TARNU_CANCELLED */
} tarnu_list_request;

/*
 * A backend descriptor, version 1: 72 bytes. Every operation receives ctx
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
 */
typedef struct tarnu_backend {
  uint32_t struct_size; /* at least 72; only the first 72 bytes are read */
  const char *id;       /* [a-z0-9][a-z0-9-]{0,31} */
  uint32_t caps;        /* CAP_* bits */
  void *ctx;            /* passed unchanged to every operation; never read */
  int (*open)(void *ctx, const char *config);
  int (*list)(void *ctx, const char *path, tarnu_list_request *req);
  int (*stat)(void *ctx, const char *path, tarnu_item *out);
  int (*locator)(void *ctx, const char *path, char *out, uint64_t out_len);
  void (*close)(void *ctx);
} tarnu_backend;

/* ---------------------------------------------------------------------------
 * Errors and version
 * ------------------------------------------------------------------------- */

/* The last-error text, never NULL; a text with code 0 is a notice (an entry
 * was dropped while the call itself succeeded). Overwritten by the next call
 * that writes the slot. */
TARNU_API const char *tarnu_last_error(void);
/* The code that goes with tarnu_last_error(); 0 when clear or a notice. */
TARNU_API int tarnu_last_code(void);
/* The static name of |code| ("ok", "not_found", ...); "unknown" above 10. */
TARNU_API const char *tarnu_strerror(int code);
/* The static version text "1.0.0". */
TARNU_API const char *tarnu_version(void);

/* ---------------------------------------------------------------------------
 * Items
 * ------------------------------------------------------------------------- */

/* Checks item as a listing entry of listed_folder (NULL for none): 0 when it
 * is valid (the slot is left alone), else TARNU_INVALID_ARG with
 * "item rejected: <reason>". */
TARNU_API int tarnu_validate_item(const tarnu_item *item, const char *listed_folder);

/* Accessors: item may be NULL; they never fail. Texts returned are the
 * record's own (or a static ""), and live as long as the record. Absent
 * optional fields read as -1 (size, mtime), 0 (year) or "". */
TARNU_API const char *tarnu_item_name(const tarnu_item *item);
TARNU_API const char *tarnu_item_path(const tarnu_item *item);
TARNU_API int tarnu_item_is_folder(const tarnu_item *item);
TARNU_API int64_t tarnu_item_size(const tarnu_item *item);
TARNU_API int64_t tarnu_item_mtime_ms(const tarnu_item *item);
/* 1 when mask is not 0 and every bit of it is in fields, else 0. */
TARNU_API int tarnu_item_has(const tarnu_item *item, unsigned mask);
TARNU_API unsigned tarnu_item_fields(const tarnu_item *item);
TARNU_API const char *tarnu_item_title(const tarnu_item *item);
TARNU_API int tarnu_item_year(const tarnu_item *item);
TARNU_API const char *tarnu_item_backend_id(const tarnu_item *item);
TARNU_API const char *tarnu_item_locator(const tarnu_item *item);

/* ---------------------------------------------------------------------------
 * Registry
 * ------------------------------------------------------------------------- */

/* Copies the version-1 part of the descriptor and its id into the registry
 * (at most 64 entries). 0 and a cleared slot on success; TARNU_INVALID_ARG
 * for a bad descriptor, TARNU_OOM when full or out of memory. The caller's
 * descriptor and id need not outlive the call. */
TARNU_API int tarnu_register(const tarnu_backend *backend);
/* Closes the open backend, empties the registry, sets the page size to 256,
 * releases the result texts and clears the last-error slot. */
TARNU_API void tarnu_reset(void);
TARNU_API int tarnu_backend_count(void);
/* The entry's id, or "" out of range; lives until the entry is removed. */
TARNU_API const char *tarnu_backend_id(int index);
/* The entry's caps, or -1 out of range. */
TARNU_API int tarnu_backend_caps(int index);

/* ---------------------------------------------------------------------------
 * Open backend
 * ------------------------------------------------------------------------- */

/* Closes whatever is open, clears the cancel flag, then opens the backend id
 * with config (a JSON object text; NULL means "{}"). 0 and a cleared slot on
 * success; TARNU_NO_BACKEND, TARNU_BAD_CONFIG or the backend's code. */
TARNU_API int tarnu_open(const char *id, const char *config);
/* Closes the open backend (if any) and drops the listing and the looked-up
 * item. Never fails; leaves the slot alone. */
TARNU_API void tarnu_close(void);
/* Raises the cancel flag; safe from another thread, a signal handler or a
 * backend's own operation. */
TARNU_API void tarnu_cancel(void);

/* ---------------------------------------------------------------------------
 * Listing
 * ------------------------------------------------------------------------- */

/* Page size asked of the backend, 1..65536 (256 at start); takes effect at
 * the next page. TARNU_INVALID_ARG outside the range. */
TARNU_API int tarnu_set_page_size(int n);
/* Starts a new listing of path and fetches its first page. Clears the slot
 * before the first page; afterwards it holds the notice of the last rejected
 * entry, if any. */
TARNU_API int tarnu_list(const char *path);
/* Fetches the next page: 1 when more follow, 0 when done or nothing to fetch,
 * the negated status code on failure (the same page can be asked for again). */
TARNU_API int tarnu_list_next(void);
/* tarnu_list, then every further page; 0 or the code of the first failure. */
TARNU_API int tarnu_list_all(const char *path);
TARNU_API int tarnu_more(void);
TARNU_API int tarnu_count(void);
/* The entry at i, or NULL out of range. Valid until the listing next changes
 * (next page, tarnu_list, tarnu_list_all, tarnu_decode, tarnu_close,
 * tarnu_open, tarnu_reset). */
TARNU_API const tarnu_item *tarnu_item_at(int i);
TARNU_API int tarnu_rejected(void);

/* ---------------------------------------------------------------------------
 * Lookup and paths
 * ------------------------------------------------------------------------- */

/* Looks path up through the open backend's stat operation. On success the
 * item is held (tarnu_got) and, when out is not NULL, copied into out: at
 * most out->struct_size bytes (0 or above 72 means 72), whose texts are the
 * library's and share the held item's lifetime. Clears the slot on success. */
TARNU_API int tarnu_get(const char *path, tarnu_item *out);
/* The looked-up item, or NULL; valid until the next tarnu_get or tarnu_close. */
TARNU_API const tarnu_item *tarnu_got(void);
/* The open backend's locator of path, or NULL on failure. The text lives in
 * one library buffer until the next tarnu_locator call. Clears the slot on
 * success. */
TARNU_API const char *tarnu_locator(const char *path);
/* folder + "/" + name, or NULL (TARNU_INVALID_ARG) on failure. The text lives
 * in one library buffer until the next successful call; leaves the slot alone
 * on success. */
TARNU_API const char *tarnu_path_join(const char *folder, const char *name);

/* ---------------------------------------------------------------------------
 * JSON
 * ------------------------------------------------------------------------- */

/* One compact JSON text describing the last listing, lookup or report; never
 * NULL ("{}" when none could be produced). Valid until the next call of
 * tarnu_result_json that builds a document, or tarnu_reset. */
TARNU_API const char *tarnu_result_json(void);
/* Reads a listing document (the listing form of tarnu_result_json, or a bare
 * array of items) into the listing. Leaves the slot alone on success. */
TARNU_API int tarnu_decode(const char *text);

/* ---------------------------------------------------------------------------
 * Fake backend (for tests)
 * ------------------------------------------------------------------------- */

/* Fault and counter numbers of tarnu_fake_set_fault / tarnu_fake_calls. */
#define FAKE_OP_OPEN 1
#define FAKE_OP_LIST 2
#define FAKE_OP_LIST_NEXT 3
#define FAKE_OP_STAT 4
#define FAKE_OP_LOCATOR 5
#define FAKE_OP_CANCEL_AFTER 6

/* Replaces the fake tree with the one described by json. */
TARNU_API int tarnu_fake_load_tree(const char *json);
/* Registers the fake backend under "fake", replacing an earlier entry. */
TARNU_API int tarnu_fake_register(void);
/* Sets the fake's capability bits (below 32), re-registering it when it is
 * registered. */
TARNU_API int tarnu_fake_set_caps(unsigned caps);
/* Sets fault op (1..6) to value; op 0 clears every fault and counter. */
TARNU_API int tarnu_fake_set_fault(int op, int value);
/* The call counter of op (1..6), or -1 for another op. */
TARNU_API int tarnu_fake_calls(int op);

/* ---------------------------------------------------------------------------
 * Conformance
 * ------------------------------------------------------------------------- */

/* Runs the catalogue of named assertions against the backend id (config for
 * its open, NULL means "{}"; root NULL means "/"). Returns 0 when every
 * recorded assertion held, else the number that failed; TARNU_OOM when no
 * report could be started. The report becomes tarnu_result_json(). */
TARNU_API int tarnu_conformance(const char *id, const char *config, const char *root);
/* Assertions recorded by the last run that reached its report; 0 before. */
TARNU_API int tarnu_conformance_assertions(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNU_H */
