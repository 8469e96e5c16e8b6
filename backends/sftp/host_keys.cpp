// SPDX-License-Identifier: MIT
#include "host_keys.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fail.h"

namespace sftp {

namespace {

// The host key kinds verified, in the order OpenSSH's client prefers them;
// an RSA key is asked for with SHA-2 signatures only, as OpenSSH 8.8 and
// later offers it.
struct key_kind {
  const char *name;       // for messages
  const char *algorithms; // the library's host key algorithm names
  ssh_keytypes_e type;
};

constexpr key_kind k_kinds[] = {
    {"ED25519", "ssh-ed25519", SSH_KEYTYPE_ED25519},
    {"ECDSA", "ecdsa-sha2-nistp256", SSH_KEYTYPE_ECDSA_P256},
    {"ECDSA", "ecdsa-sha2-nistp384", SSH_KEYTYPE_ECDSA_P384},
    {"ECDSA", "ecdsa-sha2-nistp521", SSH_KEYTYPE_ECDSA_P521},
    {"RSA", "rsa-sha2-512,rsa-sha2-256", SSH_KEYTYPE_RSA},
};
constexpr unsigned k_all_kinds = (1u << (sizeof k_kinds / sizeof k_kinds[0])) - 1;

const key_kind *kind_of_type(ssh_keytypes_e type, unsigned *bit) {
  for (unsigned i = 0; i < sizeof k_kinds / sizeof k_kinds[0]; ++i) {
    if (k_kinds[i].type == type) {
      *bit = 1u << i;
      return &k_kinds[i];
    }
  }
  *bit = 0;
  return nullptr;
}

// "ED25519, ECDSA" of the kinds in mask, each name once.
void kind_names(unsigned mask, char *out, size_t n) {
  size_t k = 0;
  out[0] = '\0';
  const char *last = nullptr;
  for (unsigned i = 0; i < sizeof k_kinds / sizeof k_kinds[0]; ++i) {
    if (!(mask & (1u << i)) || (last && strcmp(last, k_kinds[i].name) == 0)) continue;
    const int w = snprintf(out + k, n - k, "%s%s", k ? ", " : "", k_kinds[i].name);
    if (w < 0 || static_cast<size_t>(w) >= n - k) break;
    k += static_cast<size_t>(w);
    last = k_kinds[i].name;
  }
}

constexpr char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of n bytes into w (room for 4 * ((n + 2) / 3) + 1), padded or not.
size_t base64(const unsigned char *d, size_t n, char *w, bool pad) {
  size_t k = 0;
  for (size_t i = 0; i < n; i += 3) {
    const unsigned v = (static_cast<unsigned>(d[i]) << 16) | (i + 1 < n ? static_cast<unsigned>(d[i + 1]) << 8 : 0u) |
                       (i + 2 < n ? static_cast<unsigned>(d[i + 2]) : 0u);
    w[k++] = k_b64[(v >> 18) & 63];
    w[k++] = k_b64[(v >> 12) & 63];
    if (i + 1 < n) w[k++] = k_b64[(v >> 6) & 63];
    else if (pad) w[k++] = '=';
    if (i + 2 < n) w[k++] = k_b64[v & 63];
    else if (pad) w[k++] = '=';
  }
  w[k] = '\0';
  return k;
}

// Decodes base64 text (whitespace skipped, stops at '=' or anything else)
// into out, at most cap bytes; the count written.
size_t unbase64(const char *t, size_t len, unsigned char *out, size_t cap) {
  unsigned v = 0;
  int bits = 0;
  size_t k = 0;
  for (size_t i = 0; i < len && k < cap; ++i) {
    const char c = t[i];
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    const char *p = c ? strchr(k_b64, c) : nullptr;
    if (!p) break;
    v = (v << 6) | static_cast<unsigned>(p - k_b64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[k++] = static_cast<unsigned char>((v >> bits) & 0xff);
    }
  }
  return k;
}

// "SHA256:" and the unpadded base64 of the 32-byte digest.
void fingerprint_text(const unsigned char *d, char *w) {
  memcpy(w, "SHA256:", 7);
  base64(d, 32, w + 7, false);
}

// The configured fingerprint equals the key's: "SHA256:" optional,
// base64 padding ignored.
bool fingerprint_matches(const char *configured, const char *actual) {
  if (strncmp(configured, "SHA256:", 7) == 0) configured += 7;
  actual += 7;
  size_t n = strlen(configured);
  while (n > 0 && configured[n - 1] == '=') --n;
  return n == strlen(actual) && memcmp(configured, actual, n) == 0;
}

// The whole of a file, read with plain system calls, in a new block
// (with room for a line end and a NUL after it). errno says why not.
bool read_whole_file(const char *path, char **out, size_t *len) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t cap = 4096, n = 0;
  char *buf = static_cast<char *>(malloc(cap));
  for (;;) {
    if (!buf) {
      close(fd);
      errno = ENOMEM;
      return false;
    }
    if (cap - n < 3) {
      char *more = static_cast<char *>(realloc(buf, cap * 2));
      if (!more) free(buf);
      buf = more;
      cap *= 2;
      continue;
    }
    const ssize_t got = read(fd, buf + n, cap - n - 2);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int e = errno;
      free(buf);
      close(fd);
      errno = e;
      return false;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  close(fd);
  buf[n] = '\0';
  *out = buf;
  *len = n;
  return true;
}

// The name a known_hosts entry is written under: "host" for port 22,
// "[host]:port" for any other, as OpenSSH writes and matches them.
void entry_name(const state *s, char *out, size_t n) {
  if (s->port == 22) {
    snprintf(out, n, "%s", s->host);
  } else {
    snprintf(out, n, "[%s]:%u", s->host, s->port);
  }
}

// The whole of known_hosts, with a line end after its last line.
int read_known_hosts(const op &o, char **text_out, size_t *len_out) {
  state *s = o.s;
  char *text;
  size_t len;
  if (!read_whole_file(s->known_hosts, &text, &len)) {
    const int e = errno;
    if (e == ENOMEM) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    return bk_fail(TARNU_BAD_CONFIG, "sftp: %s: cannot read known_hosts '%s': %s", o.word, s->known_hosts,
                   strerror(e));
  }
  if (len > 0 && text[len - 1] != '\n') {
    text[len++] = '\n';
    text[len] = '\0';
  }
  *text_out = text;
  *len_out = len;
  return 0;
}

// A host pattern of known_hosts matches name: '*' any run of characters,
// '?' any one, letters compared without case, as OpenSSH matches them.
bool pattern_matches(const char *p, size_t pn, const char *s) {
  const size_t sn = strlen(s);
  size_t i = 0, j = 0, star = pn, mark = 0;
  while (j < sn) {
    if (i < pn && p[i] == '*') {
      star = i++;
      mark = j;
    } else if (i < pn && (p[i] == '?' || tolower(static_cast<unsigned char>(p[i])) ==
                                             tolower(static_cast<unsigned char>(s[j])))) {
      ++i;
      ++j;
    } else if (star < pn) {
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < pn && p[i] == '*') ++i;
  return i == pn;
}

// True when the host field of a known_hosts line (its first field) holds a
// negated pattern ("!PATTERN") that matches name: OpenSSH then takes the
// line as not for that host, whatever else the field lists. libssh matches
// each pattern of the field on its own, so that a "*" beside the negation
// would still match: the line is passed over here first.
bool negated_for(const char *line, const char *name) {
  const char *end = line;
  while (*end && *end != ' ' && *end != '\t') ++end;
  for (const char *p = line; p < end;) {
    const char *q = static_cast<const char *>(memchr(p, ',', static_cast<size_t>(end - p)));
    if (!q) q = end;
    if (*p == '!' && pattern_matches(p + 1, static_cast<size_t>(q - p - 1), name)) return true;
    p = q + 1;
  }
  return false;
}

// Calls fn(key) for the key of every line of text that names the host as
// name (plain, hashed or by pattern, as OpenSSH matches them; a line whose
// negated pattern matches the name is not the host's). Comments,
// marker lines (@revoked is read by revoked(), @cert-authority is not
// trusted) and lines whose key the library cannot read are passed over.
// TARNU_OOM when the library could not allocate, else 0.
template <typename F> int each_host_key(const op &o, char *text, size_t len, const char *name, F fn) {
  int rc = 0;
  for (char *line = text; line < text + len && rc == 0;) {
    char *end = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(text + len - line)));
    *end = '\0';
    if (end > line && end[-1] == '\r') end[-1] = '\0';
    const char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p && *p != '#' && *p != '@' && !negated_for(p, name)) {
      ssh_knownhosts_entry *entry = nullptr;
      bk_alloc_watch_enter_library();
      const int r = ssh_known_hosts_parse_line(name, p, &entry);
      bk_alloc_watch_leave_library();
      if (r == SSH_OK && entry && entry->publickey) fn(entry->publickey);
      ssh_knownhosts_entry_free(entry);
      if (bk_alloc_watch_failed()) rc = bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    }
    *end = '\n';
    if (end > line && end[-1] == '\0') end[-1] = '\r';
    line = end + 1;
  }
  return rc;
}

// True when a "@revoked" line of text holds the key (its base64 form,
// padded as known_hosts writes it). A revoked key is refused for every
// host, whatever names the line gives.
bool revoked(const char *text, size_t len, const char *key_b64) {
  const size_t kl = strlen(key_b64);
  for (const char *line = text; line < text + len;) {
    const char *end = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(text + len - line)));
    if (!end) end = text + len;
    if (static_cast<size_t>(end - line) > 9 && memcmp(line, "@revoked", 8) == 0 && (line[8] == ' ' || line[8] == '\t')) {
      // "@revoked HOSTS TYPE BASE64 [comment]": the fourth field.
      const char *p = line + 8;
      for (int field = 0; field < 3 && p < end; ++field) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (field == 2) break;
        while (p < end && *p != ' ' && *p != '\t') ++p;
      }
      const char *q = p;
      while (q < end && *q != ' ' && *q != '\t' && *q != '\r') ++q;
      if (static_cast<size_t>(q - p) == kl && memcmp(p, key_b64, kl) == 0) return true;
    }
    line = end + 1;
  }
  return false;
}

} // namespace

bool fingerprint_well_formed(const char *text) {
  if (strncmp(text, "SHA256:", 7) == 0) text += 7;
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '=') --n;
  if (n != 43) return false;
  for (size_t i = 0; i < n; ++i)
    if (!strchr(k_b64, text[i]) || text[i] == '\0') return false;
  return true;
}

int plan_host_keys(const op &o, host_key_plan *plan) {
  state *s = o.s;
  *plan = host_key_plan{};
  plan->made = true;
  plan->wanted = k_all_kinds;
  if (!s->known_hosts) return 0;
  char *text;
  size_t len;
  if (int rc = read_known_hosts(o, &text, &len)) return rc;
  char name[600];
  entry_name(s, name, sizeof name);
  const int rc = each_host_key(o, text, len, name, [&](ssh_key key) {
    unsigned bit = 0;
    kind_of_type(ssh_key_type(key), &bit);
    plan->listed |= bit;
  });
  free(text);
  if (plan->listed) plan->wanted = plan->listed;
  return rc;
}

void plan_algorithms(const host_key_plan &plan, char *out, size_t n) {
  size_t k = 0;
  out[0] = '\0';
  for (unsigned i = 0; i < sizeof k_kinds / sizeof k_kinds[0]; ++i) {
    if (!(plan.wanted & (1u << i))) continue;
    const int w = snprintf(out + k, n - k, "%s%s", k ? "," : "", k_kinds[i].algorithms);
    if (w < 0 || static_cast<size_t>(w) >= n - k) break;
    k += static_cast<size_t>(w);
  }
}

void note_server_algorithms(host_key_plan *plan, const char *library_message) {
  plan->server_algorithms[0] = '\0';
  // "... no match for method server host key algo: server [A,B], client [C]"
  const char *p = strstr(library_message, "server [");
  if (!p) return;
  p += 8;
  const char *end = strchr(p, ']');
  if (!end) return;
  // The names come from the server: only the characters of algorithm
  // names are kept, and no more than fits.
  const size_t cap = sizeof plan->server_algorithms;
  size_t k = 0;
  for (; p < end && k + 5 < cap; ++p) {
    const char c = *p;
    if (c == ',') {
      plan->server_algorithms[k++] = ',';
      plan->server_algorithms[k++] = ' ';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("@._+-", c)) {
      plan->server_algorithms[k++] = c;
    }
  }
  if (p < end) {
    memcpy(plan->server_algorithms + k, "...", 3);
    k += 3;
  }
  plan->server_algorithms[k] = '\0';
}

int no_common_key(const op &o, const host_key_plan &plan) {
  const state *s = o.s;
  if (plan.offered[0]) {
    return bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u is not host_key_sha256: the server offers %s", o.word,
                   s->host, s->port, plan.offered);
  }
  char wanted[128];
  kind_names(plan.wanted, wanted, sizeof wanted);
  char instead[200] = "";
  if (plan.server_algorithms[0]) snprintf(instead, sizeof instead, " (it offers %s)", plan.server_algorithms);
  if (plan.listed) {
    return bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u: '%s' lists %s for it, and the server offers none of "
                   "these%s",
                   o.word, s->host, s->port, s->known_hosts, wanted, instead);
  }
  return bk_fail(TARNU_TRANSPORT, "sftp: %s: %s:%u offers no host key of the kinds %s%s", o.word, s->host, s->port,
                 wanted, instead);
}

namespace {

// What the host key check found: the server's key among the host's keys of
// its kind, another key of that kind, or no key of that kind.
enum class listing { match, mismatch, not_found };

} // namespace

int verify_host_key(const op &o, host_key_plan *plan) {
  state *s = o.s;
  ssh_key key = nullptr;
  unsigned char *hash = nullptr;
  size_t hash_len = 0;
  char *key_b64 = nullptr;
  bk_alloc_watch_enter_library();
  int got = ssh_get_server_publickey(s->session, &key);
  if (got == SSH_OK) got = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len);
  if (got == SSH_OK) got = ssh_pki_export_pubkey_base64(key, &key_b64);
  bk_alloc_watch_leave_library();
  auto done = [&](int rc) {
    ssh_clean_pubkey_hash(&hash);
    ssh_string_free_char(key_b64);
    ssh_key_free(key);
    return rc;
  };
  if (got != SSH_OK || hash_len != 32) {
    if (bk_alloc_watch_failed() || got != SSH_OK) return done(fail_ssh(o, k_ssh_error));
    return done(bk_fail(TARNU_TRANSPORT, "sftp: %s: the server showed no host key", o.word));
  }
  char fp[64];
  fingerprint_text(hash, fp);
  unsigned bit = 0;
  const key_kind *kind = kind_of_type(ssh_key_type(key), &bit);
  const char *kind_name = kind ? kind->name : "unknown";
  char *text = nullptr;
  size_t text_len = 0;
  int rc = 0;
  if (s->known_hosts) rc = read_known_hosts(o, &text, &text_len);
  if (rc == 0 && text && revoked(text, text_len, key_b64)) {
    rc = bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u (%s %s) is marked @revoked in '%s'", o.word, s->host,
                 s->port, kind_name, fp, s->known_hosts);
  }
  if (rc == 0 && s->host_fp && !fingerprint_matches(s->host_fp, fp)) {
    const size_t used = strlen(plan->offered);
    snprintf(plan->offered + used, sizeof plan->offered - used, "%s%s %s", used ? ", " : "", kind_name, fp);
    plan->wanted &= ~bit;
    rc = plan->wanted && bit ? k_try_next_key
                             : bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u is not host_key_sha256: the server "
                                                     "offers %s",
                                       o.word, s->host, s->port, plan->offered);
  }
  if (rc == 0 && text) {
    char name[600];
    entry_name(s, name, sizeof name);
    char listed[128];
    kind_names(plan->listed, listed, sizeof listed);
    listing found = listing::not_found;
    rc = each_host_key(o, text, text_len, name, [&](ssh_key known) {
      if (ssh_key_type(known) != ssh_key_type(key) || found == listing::match) return;
      found = ssh_key_cmp(known, key, SSH_KEY_CMP_PUBLIC) == 0 ? listing::match : listing::mismatch;
    });
    if (rc != 0) {
    } else if (found == listing::mismatch) {
      rc = bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u has changed: '%s' lists %s for %s, the server shows %s %s",
                   o.word, s->host, s->port, s->known_hosts, listed, name, kind_name, fp);
    } else if (found == listing::not_found) {
      rc = bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u is not in '%s' (no entry for %s): the server shows %s %s",
                   o.word, s->host, s->port, s->known_hosts, name, kind_name, fp);
    }
  }
  free(text);
  return done(rc);
}

void wipe_free(char *p, size_t n) {
  if (!p) return;
  volatile char *v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
  free(p);
}

namespace {

// Whether an OpenSSH-format private key is encrypted (a cipher other than
// "none").
void openssh_key_traits(const char *text, size_t len, bool *encrypted) {
  const char *begin = strstr(text, "-----BEGIN OPENSSH PRIVATE KEY-----");
  if (!begin) return;
  begin += 35;
  unsigned char head[1024];
  const size_t n = unbase64(begin, len - static_cast<size_t>(begin - text), head, sizeof head);
  size_t k = 15; // "openssh-key-v1\0"
  if (n < k || memcmp(head, "openssh-key-v1", 15) != 0) return;
  auto str = [&](const unsigned char **p, size_t *l) {
    if (n - k < 4) return false;
    const size_t sl = (size_t{head[k]} << 24) | (size_t{head[k + 1]} << 16) | (size_t{head[k + 2]} << 8) | head[k + 3];
    if (sl > n - k - 4) return false;
    *p = head + k + 4;
    *l = sl;
    k += 4 + sl;
    return true;
  };
  const unsigned char *p;
  size_t l;
  if (!str(&p, &l)) return;
  *encrypted = !(l == 4 && memcmp(p, "none", 4) == 0);
}

} // namespace

int read_key_file(const op &o, char **key, size_t *len) {
  const state *s = o.s;
  if (!read_whole_file(s->key_file, key, len)) {
    const int e = errno;
    if (e == ENOMEM) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    return bk_fail(TARNU_BAD_CONFIG, "sftp: %s: cannot read key_file '%s': %s", o.word, s->key_file, strerror(e));
  }
  const char *t = *key;
  const bool public_key = strncmp(t, "ssh-", 4) == 0 || strncmp(t, "ecdsa-", 6) == 0 || strncmp(t, "sk-", 3) == 0 ||
                          strstr(t, "-----BEGIN SSH2 PUBLIC KEY-----") || strstr(t, "-----BEGIN PUBLIC KEY-----");
  if (public_key) {
    wipe_free(*key, *len);
    return bk_fail(TARNU_BAD_CONFIG, "sftp: %s: key_file '%s' holds a public key: give the private key (the file "
                   "without .pub)", o.word, s->key_file);
  }
  bool encrypted = strstr(t, "ENCRYPTED") != nullptr; // PEM: "Proc-Type: 4,ENCRYPTED", "BEGIN ENCRYPTED"
  openssh_key_traits(t, *len, &encrypted);
  if (encrypted && !s->passphrase_file) {
    wipe_free(*key, *len);
    return bk_fail(TARNU_BAD_CONFIG, "sftp: %s: key_file '%s' is encrypted: give its passphrase in "
                   "key_passphrase_file", o.word, s->key_file);
  }
  return 0;
}

} // namespace sftp
