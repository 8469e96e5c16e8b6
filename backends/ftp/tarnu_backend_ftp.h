// SPDX-License-Identifier: MIT
/* The "ftp" backend: the folders and files of an FTP or FTPS server,
 * read-only, through libcurl. Folders are read with MLSD where the server
 * offers it, else with LIST in its common Unix and DOS forms; files are
 * read with REST and RETR on the kept connection. Configuration keys:
 * backends/ftp/README.md. */
#ifndef TARNU_BACKEND_FTP_H
#define TARNU_BACKEND_FTP_H

#include "tarnu.h"

#ifdef __cplusplus
extern "C" {
#endif

const tarnu_backend *tarnu_backend_ftp(void);

#ifdef __cplusplus
}
#endif

#endif
