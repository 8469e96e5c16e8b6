// SPDX-License-Identifier: MIT
/* The "upnp" backend: the content directory of a media server on the
 * network, read-only. Containers are folders and items files, each named by
 * its title (made unique in its container), with the title, year and the
 * server's object id in the record, the size of its first resource, and
 * that resource's URL as its locator when it lies on the device's own
 * origin. Configuration keys: backends/upnp/README.md. */
#ifndef TARNU_BACKEND_UPNP_H
#define TARNU_BACKEND_UPNP_H

#include "tarnu.h"

#ifdef __cplusplus
extern "C" {
#endif

const tarnu_backend *tarnu_backend_upnp(void);

#ifdef __cplusplus
}
#endif

#endif
