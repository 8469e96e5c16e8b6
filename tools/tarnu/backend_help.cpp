// SPDX-License-Identifier: MIT
// tarnu help BACKEND: how to name a shipped backend's location and the keys
// its configuration takes, in a line each. The backends' READMEs say the
// rest; a test holds this table to the keys each backend accepts.
#include "backend_help.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "report.h"

namespace {

// Answers a request for help on one backend by looking its name up in a static table and printing
// the matching row to stdout: the location syntax, then an aligned line for each configuration
// key. The rows are string literals, so no plugin has to be loaded to describe it. The fake
// backend has no row and is answered by a branch of its own once the table search has failed. A
// name found in neither place ends as a usage error.
struct key_help {
  const char *key, *text;
};

// A row has 16 key slots and fills them from the front. The slots left over are zero-initialised,
// so a null key marks a free slot and no count is stored. The longest row, sftp, uses 13 (11 of
// its own and the two folder limits); a row with more than 16 would not compile.
struct backend_help {
  const char *name, *location;
  key_help keys[16];
};

// Expands to two key_help initialisers with no comma after the second, so it can close a keys
// list. Six rows share it, all but archive, and a changed default or wording here shows in each of
// them.
#define FOLDER_LIMITS                                                                                   \
  {"max_folder_entries", "the most entries one folder may hold (default 1000000)"},                   \
  {                                                                                                   \
    "max_folder_bytes", "the most bytes of names one folder may hold (default 268435456)"             \
  }

// The order of rows does not matter to the lookup, but the names are spelled out again in the
// error at the end of print_backend_help, so a new row needs a change there too.
const backend_help k_help[] = {
    {"dir",
     "dir:PATH",
     {{"root", "the local folder shown as \"/\" (required; dir:PATH gives it)"},
      {"links", "symbolic links: \"inside\" (default: followed when they stay under the root), \"none\", \"all\""},
      FOLDER_LIMITS}},
    {"archive",
     "archive:FILE",
     {{"file", "the archive file (required; archive:FILE gives it)"},
      {"charset", "the character set of member names that carry none (e.g. \"CP1251\")"}}},
    {"webdav",
     "webdav:URL, dav://HOST[:PORT]/PATH (http), davs://HOST[:PORT]/PATH or https://... (https)",
     {{"url", "the collection shown as \"/\", http:// or https:// (required)"},
      {"user", "user name for Basic authentication (USER@ in the URL gives it)"},
      {"password_file", "a file whose first line is the password"},
      {"ca_file", "PEM certificates to verify the server with (default the system's)"},
      {"insecure_tls", "true skips the certificate and host name checks"},
      {"allow_plain_auth", "true lets credentials go over plain http"},
      {"timeout_ms", "the whole of one request (default 30000)"},
      {"connect_timeout_ms", "connecting (default 5000)"},
      {"max_response_bytes", "the largest PROPFIND answer read (default 268435456)"},
      FOLDER_LIMITS}},
    {"sftp",
     "sftp:[USER@]HOST[:PORT][/PATH] or sftp://[USER@]HOST[:PORT][/PATH]",
     {{"host", "server name or address (required)"},
      {"port", "TCP port (default 22)"},
      {"user", "login name (required)"},
      {"root", "the server path shown as \"/\" (default the login folder)"},
      {"key_file", "private key (OpenSSH or PEM format)"},
      {"key_passphrase_file", "a file whose first line is the key's passphrase"},
      {"password_file", "a file whose first line is the password"},
      {"known_hosts", "an OpenSSH known_hosts file (this or host_key_sha256 is required)"},
      {"host_key_sha256", "the host key's fingerprint, SHA256:..."},
      {"timeout_ms", "the longest wait for any answer (default 30000)"},
      {"connect_timeout_ms", "the longest wait for the whole connection"},
      FOLDER_LIMITS}},
    {"smb",
     "smb://HOST[:PORT]/SHARE[/PATH] or smb://HOST[:PORT]/ (the shares)",
     {{"url", "smb://HOST[:PORT]/SHARE[/PATH] (required; the URL alone gives it)"},
      {"user", "the account (required unless guest)"},
      {"workgroup", "its workgroup or domain (default WORKGROUP)"},
      {"password_file", "a file whose first line is the password"},
      {"guest", "true logs on as a guest, with no user and no password"},
      {"timeout_ms", "the longest the server may stay silent in one operation"},
      {"allow_smb1", "true accepts servers that speak only SMB1"},
      FOLDER_LIMITS}},
    {"upnp",
     "upnp:URL of the media server's device description",
     {{"url", "the device description, http:// or https:// (required)"},
      {"timeout_ms", "connecting, and the longest one request may go without a byte (default 30000)"},
      {"request_timeout_ms", "the whole of one request; a read's until its first body byte (default 30000)"},
      FOLDER_LIMITS}},
    {"ftp",
     "ftp://HOST[:PORT]/PATH or ftps://HOST[:PORT]/PATH (TLS from the first byte)",
     {{"url", "ftp:// or ftps:// URL of the folder shown as \"/\" (required)"},
      {"user", "the login name (default anonymous; USER@ in the URL gives it)"},
      {"password_file", "a file whose first line is the password"},
      {"tls", "\"explicit\" requires AUTH TLS on an ftp:// URL (default \"none\")"},
      {"ca_file", "PEM certificates to verify the server with (default the system's)"},
      {"insecure_tls", "true skips the certificate and host name checks"},
      {"allow_plain_auth", "true lets a password go without TLS"},
      {"timeout_ms", "the whole of one request (default 30000)"},
      {"connect_timeout_ms", "connecting (default 5000)"},
      {"charset", "the character set of the server's names (e.g. \"ISO-8859-1\")"},
      FOLDER_LIMITS}},
};

} // namespace

int print_backend_help(const std::string &name) {
  for (const backend_help &b : k_help) {
    if (name != b.name) continue;
    // The keys are walked twice: first to find the longest, then to print them padded to it. For
    // sftp the longest is key_passphrase_file with 19 characters, so "host" gets 15 spaces before
    // the two that separate the columns.
    size_t width = 0;
    // Free slots must be skipped in both passes, since strlen on their null key is undefined.
    for (const key_help &k : b.keys)
      if (k.key) width = std::max(width, strlen(k.key));
    printf("backend %s\n\nlocation: --backend %s\n\nconfiguration keys (--config JSON or --config-file FILE):\n", b.name,
           b.location);
    for (const key_help &k : b.keys)
      if (k.key) printf("  %-*s  %s\n", static_cast<int>(width), k.key, k.text);
    printf("\nSecrets go in files that the *_file keys name, never in the command line.\n"
           "more: man tarnu, and share/doc/tarnu/backends/%s/README.md\n",
           b.name);
    return EXIT_DONE;
  }
  // Reached only when no row matched, as a match returns from inside the loop.
  if (name == "fake") {
    printf("backend fake\n\nthe library's in-memory fake; --tree FILE gives its tree\n\n"
           "configuration keys (--config JSON):\n  page_size  the most entries of a page (1 or more)\n");
    return EXIT_DONE;
  }
  return usage_error("no help for backend '%s' (fake, dir, archive, webdav, sftp, smb, upnp, ftp)", name.c_str());
}
