// SPDX-License-Identifier: MIT
#include "backend_args.h"

#include <stdlib.h>

#include "report.h"

namespace {

enum arg_kind { ARG_FOLDER, ARG_FILE, ARG_URL, ARG_SFTP, ARG_SMB };

struct shipped_backend {
  const char *name;
  arg_kind kind;
  const char *key; // the one key of ARG (not for sftp)
};

constexpr shipped_backend k_shipped[] = {
    {"dir", ARG_FOLDER, "root"},
    {"archive", ARG_FILE, "file"},
    {"webdav", ARG_URL, "url"},
    {"sftp", ARG_SFTP, nullptr},
    {"smb", ARG_SMB, "url"},
    {"upnp", ARG_URL, "url"},
    {"ftp", ARG_URL, "url"},
};

const shipped_backend *find_shipped(const std::string &name) {
  for (const shipped_backend &b : k_shipped)
    if (name == b.name) return &b;
  return nullptr;
}

bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int password_refused() {
  return usage_error("backend 'sftp': a password does not belong in the argument (USER:PASSWORD@HOST); "
                     "name a file that holds it with the configuration key password_file");
}

// [USER@]HOST[:PORT][/PATH]; HOST may be an IPv6 address in brackets.
int sftp_members(const std::string &arg, const std::string &choice, std::vector<arg_member> *out) {
  const size_t slash = arg.find('/');
  const std::string authority = arg.substr(0, slash);
  std::string host_port = authority;
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    if (at == 0) return usage_error("backend '%s': no user before '@'", choice.c_str());
    // USER:PASSWORD@HOST would put the password into the locator and the
    // messages: refused, in words that do not repeat the argument.
    if (authority.substr(0, at).find(':') != std::string::npos) return password_refused();
    out->push_back({"user", authority.substr(0, at)});
    host_port = authority.substr(at + 1);
  } else if (slash != std::string::npos && arg.find('@', slash) != std::string::npos) {
    // A password holding '/' splits USER:PASSWORD@HOST at that '/', which
    // would leave its first part as the port and the whole argument in the
    // port's message: one colon and no number after it is the same refusal.
    const size_t colon = authority.find(':');
    if (colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos &&
        !all_digits(authority.substr(colon + 1)))
      return password_refused();
  }
  std::string host = host_port, port;
  if (!host_port.empty() && host_port[0] == '[') {
    const size_t close = host_port.find(']');
    if (close == std::string::npos) return usage_error("backend '%s': no ']' after the address", choice.c_str());
    host = host_port.substr(1, close - 1);
    const std::string rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return usage_error("backend '%s': ':PORT' expected after ']'", choice.c_str());
      port = rest.substr(1);
      if (port.empty()) return usage_error("backend '%s': no port after ':'", choice.c_str());
    }
  } else {
    const size_t colon = host_port.find(':');
    if (colon != std::string::npos && host_port.find(':', colon + 1) == std::string::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
      if (port.empty()) return usage_error("backend '%s': no port after ':'", choice.c_str());
    }
  }
  if (host.empty()) return usage_error("backend '%s': no host", choice.c_str());
  out->push_back({"host", host});
  if (!port.empty()) {
    if (!all_digits(port) || port.size() > 5 || atoi(port.c_str()) < 1 || atoi(port.c_str()) > 65535)
      return usage_error("backend '%s': the port must be 1..65535, not '%s'", choice.c_str(), port.c_str());
    out->push_back({"port", std::to_string(atoi(port.c_str())), true});
  }
  if (slash != std::string::npos) out->push_back({"root", arg.substr(slash)});
  return 0;
}

} // namespace

int backend_arg_members(const std::string &name, const std::string &arg, const std::string &choice,
                        std::vector<arg_member> *out) {
  const shipped_backend *b = find_shipped(name);
  if (!b)
    return usage_error("backend '%s' takes no argument after ':' (give its configuration with --config)",
                       name.c_str());
  switch (b->kind) {
  case ARG_SFTP:
    return sftp_members(arg, choice, out);
  case ARG_SMB:
    // smb://HOST/SHARE arrives whole; smb:URL gives the URL after the colon.
    out->push_back({b->key, arg});
    return 0;
  case ARG_FOLDER:
  case ARG_FILE:
  case ARG_URL:
    out->push_back({b->key, arg});
    return 0;
  }
  return 0;
}
