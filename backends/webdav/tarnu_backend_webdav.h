// SPDX-License-Identifier: MIT
/*
 * The "webdav" backend: a read-only view of one WebDAV collection over
 * http or https (PROPFIND only; nothing is ever written).
 *
 * Configuration: a JSON object; its keys and their defaults are listed
 * once, in backends/webdav/README.md.
 *
 * Open asks the root once (PROPFIND Depth 0), so a wrong URL, a refused
 * login or a failed certificate check fails the open. A folder is read with
 * one PROPFIND Depth 1 and served page by page from a snapshot sorted by
 * name bytes; stat and locator ask one PROPFIND Depth 0. One connection is
 * kept and reused. Names come from the hrefs' last segments, decoded; a
 * name that is not valid UTF-8 or holds "/" (or "%XX") is shown escaped
 * (see backends/README.md). Items carry name, path, the folder flag, size (files,
 * when the server gives getcontentlength) and modification time (when the
 * server gives getlastmodified). Locators are the files' absolute URLs,
 * percent-encoded, without credentials; folders have none.
 */
#ifndef TARNU_BACKEND_WEBDAV_H
#define TARNU_BACKEND_WEBDAV_H

#include "tarnu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backend's descriptor, for tarnu_register. The record and its state
 * are static: one instance per process. */
const tarnu_backend *tarnu_backend_webdav(void);

#ifdef __cplusplus
}
#endif

#endif
