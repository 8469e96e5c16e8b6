// SPDX-License-Identifier: MIT
// How the ARG of --backend NAME:ARG becomes keys of a shipped backend's
// configuration object.
#ifndef TARNU_TOOL_BACKEND_ARGS_H
#define TARNU_TOOL_BACKEND_ARGS_H

#include <string>
#include <vector>

// One configuration member made from ARG: a text, or a number (port).
struct arg_member {
  std::string key;
  std::string text;
  bool number = false;
};

// Turns ARG of NAME:ARG (choice is --backend as given, for messages) into
// configuration members:
//   dir:PATH                          "root"
//   archive:FILE                      "file"
//   webdav:URL                        "url"
//   sftp:[USER@]HOST[:PORT][/PATH]    "user", "host", "port", "root"
//   smb://HOST[:PORT]/SHARE[/PATH]    "url" (the whole URL; also smb:URL)
//   upnp:URL                          "url" (the device description's)
//   ftp:URL                           "url" (ftp:// or ftps://)
// A local path (dir's folder, archive's file) is the backend's to check, so
// that a missing one is said in the one failure format. 0, or EXIT_USAGE
// for an argument that does not parse or a backend without an argument key,
// after the reason was reported.
int backend_arg_members(const std::string &name, const std::string &arg, const std::string &choice,
                        std::vector<arg_member> *out);

// The shipped backend that a location typed as a URL picks, or nullptr:
//   ftp://, ftps://                   ftp
//   sftp://[USER@]HOST[:PORT][/PATH]  sftp
//   dav://, davs://, http://, https:// webdav (dav is http, davs https)
//   smb://                            smb
// Such a choice reaches backend_arg_members whole, as its own ARG.
const char *url_backend(const char *choice);

// EXIT_USAGE, after saying which location to give, when a shipped backend
// chosen by NAME alone finds its location key (dir's "root", ...) neither
// in ARG nor in the configuration text config; else 0.
int check_location_given(const std::string &name, const std::string &config);

#endif
