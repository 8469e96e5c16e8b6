// SPDX-License-Identifier: MIT
#include "backend_args.h"

#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "report.h"

namespace {

enum arg_kind { ARG_FOLDER, ARG_FILE, ARG_URL, ARG_SFTP, ARG_SMB };

struct shipped_backend {
  const char *name;
  arg_kind kind;
  const char *key;      // the one key of ARG (not for sftp)
  const char *required; // the key that says where: without it the open cannot start
  const char *form;     // how to give it on the command line
};

constexpr shipped_backend k_shipped[] = {
    {"dir", ARG_FOLDER, "root", "root", "dir:PATH"},
    {"archive", ARG_FILE, "file", "file", "archive:FILE"},
    {"webdav", ARG_URL, "url", "url", "webdav:URL, dav://HOST/PATH or davs://HOST/PATH"},
    {"sftp", ARG_SFTP, nullptr, "host", "sftp:[USER@]HOST[:PORT][/PATH] or sftp://[USER@]HOST[:PORT][/PATH]"},
    {"smb", ARG_SMB, "url", "url", "smb://HOST[:PORT]/SHARE[/PATH]"},
    {"upnp", ARG_URL, "url", "url", "upnp:URL of the device description"},
    {"ftp", ARG_URL, "url", "url", "ftp://HOST[:PORT]/PATH or ftps://HOST[:PORT]/PATH"},
};

struct url_scheme {
  const char *scheme;  // as typed, with "://"
  const char *backend; // the shipped backend it picks
  const char *as;      // the scheme the backend's "url" gets ("" for sftp: no url key)
};

constexpr url_scheme k_url_schemes[] = {
    {"ftp://", "ftp", "ftp://"},         {"ftps://", "ftp", "ftps://"},     {"sftp://", "sftp", ""},
    {"dav://", "webdav", "http://"},     {"davs://", "webdav", "https://"}, {"http://", "webdav", "http://"},
    {"https://", "webdav", "https://"},  {"smb://", "smb", nullptr},
};

const url_scheme *find_scheme(const std::string &text) {
  for (const url_scheme &u : k_url_schemes)
    if (text.compare(0, strlen(u.scheme), u.scheme) == 0) return &u;
  return nullptr;
}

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

int password_refused(const char *backend = "sftp") {
  return usage_error("backend '%s': a password does not belong in the argument (USER:PASSWORD@HOST); "
                     "name a file that holds it with the configuration key password_file",
                     backend);
}

// Whether the authority (before the first '/') or, for a password that
// holds a '/', the text up to a later '@' carries USER:PASSWORD.
bool has_password(const std::string &rest) {
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) return authority.substr(0, at).find(':') != std::string::npos;
  if (slash == std::string::npos || rest.find('@', slash) == std::string::npos) return false;
  const size_t colon = authority.find(':');
  return colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos &&
         !all_digits(authority.substr(colon + 1));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with its %XX escapes read, as a URL's user and path are typed.
// false for a '%' without two hex digits after it or one that makes a NUL.
bool percent_decoded(const std::string &text, std::string *out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// A location typed as a URL: SCHEME://[USER@]HOST[:PORT][/PATH].
int url_members(const url_scheme &u, const std::string &choice, std::vector<arg_member> *out);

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
  // A URL typed alone (see url_backend); smb's is its backend's to read.
  if (arg == choice) {
    const url_scheme *u = find_scheme(choice);
    if (u && u->as) return url_members(*u, choice, out);
  }
  const shipped_backend *b = find_shipped(name);
  if (!b)
    return usage_error("backend '%s' takes no argument after ':' (give its configuration with --config)",
                       name.c_str());
  switch (b->kind) {
  case ARG_SFTP:
    return sftp_members(arg, choice, out);
  case ARG_SMB:
  case ARG_URL: {
    // smb://HOST/SHARE arrives whole; NAME:URL gives the URL after the
    // colon. A password in it is refused here, before the backend's own
    // refusal could name the URL.
    const size_t scheme_end = arg.find("://");
    if (scheme_end != std::string::npos && has_password(arg.substr(scheme_end + 3))) return password_refused(b->name);
    out->push_back({b->key, arg});
    return 0;
  }
  case ARG_FOLDER:
  case ARG_FILE:
    out->push_back({b->key, arg});
    return 0;
  }
  return 0;
}

namespace {

int url_members(const url_scheme &u, const std::string &choice, std::vector<arg_member> *out) {
  const std::string rest = choice.substr(strlen(u.scheme));
  // Refused before anything of it is repeated.
  if (has_password(rest)) return password_refused(u.backend);
  if (u.as[0] == '\0') {
    // sftp: the same members as sftp:ARG, the user and the path unescaped.
    std::vector<arg_member> members;
    if (const int rc = sftp_members(rest, choice, &members)) return rc;
    for (arg_member &m : members) {
      if (m.key != "user" && m.key != "root") continue;
      std::string text;
      if (!percent_decoded(m.text, &text))
        return usage_error("backend '%s': a '%%' in the %s is not followed by two hex digits of a byte",
                           choice.c_str(), m.key == "user" ? "user" : "path");
      m.text = text;
    }
    out->insert(out->end(), members.begin(), members.end());
    return 0;
  }
  // ftp and webdav: the user becomes the "user" key (its password comes from
  // password_file), the rest the backend's "url".
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const size_t at = authority.rfind('@');
  std::string host_port = authority;
  if (at != std::string::npos) {
    std::string user;
    if (at == 0) return usage_error("backend '%s': no user before '@'", choice.c_str());
    if (!percent_decoded(authority.substr(0, at), &user))
      return usage_error("backend '%s': a '%%' in the user is not followed by two hex digits of a byte",
                         choice.c_str());
    out->push_back({"user", user});
    host_port = authority.substr(at + 1);
  }
  if (host_port.empty() || host_port[0] == ':') return usage_error("backend '%s': no host", choice.c_str());
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  out->push_back({"url", std::string(u.as) + host_port + path});
  return 0;
}

} // namespace

const char *url_backend(const char *choice) {
  const url_scheme *u = find_scheme(choice);
  return u ? u->backend : nullptr;
}

int check_location_given(const std::string &name, const std::string &config) {
  const shipped_backend *b = find_shipped(name);
  if (!b) return 0;
  yyjson_doc *doc = yyjson_read(config.data(), config.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  // A text that is not an object is the library's to refuse.
  const bool missing = yyjson_is_obj(root) && !yyjson_obj_get(root, b->required);
  yyjson_doc_free(doc);
  if (!missing) return 0;
  return usage_error("backend '%s' needs to know where: give %s (or the key \"%s\" in --config)", b->name, b->form,
                     b->required);
}
