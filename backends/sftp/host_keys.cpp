#include "host_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fail.h"

namespace sftp {

namespace {

// The host key kinds this libssh2 verifies, in the order OpenSSH's client
// prefers them.
struct key_kind {
  const char *name;      // for messages
  const char *algorithm; // libssh2's method name
  int host_type;         // LIBSSH2_HOSTKEY_TYPE_*
  int known_bits;        // LIBSSH2_KNOWNHOST_KEY_*
};

constexpr key_kind k_kinds[] = {
    {"ED25519", "ssh-ed25519", LIBSSH2_HOSTKEY_TYPE_ED25519, LIBSSH2_KNOWNHOST_KEY_ED25519},
    {"ECDSA", "ecdsa-sha2-nistp256", LIBSSH2_HOSTKEY_TYPE_ECDSA_256, LIBSSH2_KNOWNHOST_KEY_ECDSA_256},
    {"ECDSA", "ecdsa-sha2-nistp384", LIBSSH2_HOSTKEY_TYPE_ECDSA_384, LIBSSH2_KNOWNHOST_KEY_ECDSA_384},
    {"ECDSA", "ecdsa-sha2-nistp521", LIBSSH2_HOSTKEY_TYPE_ECDSA_521, LIBSSH2_KNOWNHOST_KEY_ECDSA_521},
    {"RSA", "ssh-rsa", LIBSSH2_HOSTKEY_TYPE_RSA, LIBSSH2_KNOWNHOST_KEY_SSHRSA},
};
constexpr unsigned k_all_kinds = (1u << (sizeof k_kinds / sizeof k_kinds[0])) - 1;
constexpr unsigned k_rsa_kind = 1u << 4;

const key_kind *kind_of_type(int type, unsigned *bit) {
  for (unsigned i = 0; i < sizeof k_kinds / sizeof k_kinds[0]; ++i) {
    if (k_kinds[i].host_type == type) {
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

// known_hosts, read line by line into kh: a line libssh2 cannot read (a key
// type it does not know) is passed over rather than failing the file, and
// marker lines (@revoked, @cert-authority) are left to the caller.
int read_known_hosts(const op &o, LIBSSH2_KNOWNHOSTS *kh, char **text_out, size_t *len_out) {
  state *s = o.s;
  char *text;
  size_t len;
  if (!read_whole_file(s->known_hosts, &text, &len)) {
    const int e = errno;
    if (e == ENOMEM) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    return bk_fail(TARNU_BAD_CONFIG, "sftp: %s: cannot read known_hosts '%s': %s", o.word, s->known_hosts,
                   strerror(e));
  }
  // libssh2 reads a line with its line end (without one it loses the
  // key's last character): a last line without one gets it.
  if (len > 0 && text[len - 1] != '\n') {
    text[len++] = '\n';
    text[len] = '\0';
  }
  int rc = 0;
  for (char *line = text; line < text + len;) {
    char *end = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(text + len - line)));
    const size_t n = static_cast<size_t>(end - line) + 1;
    if (line[0] != '#' && line[0] != '\n' && line[0] != '@' &&
        libssh2_knownhost_readline(kh, line, n, LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0 && bk_alloc_watch_failed()) {
      rc = bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
      break;
    }
    line = end + 1;
  }
  if (rc != 0 || !text_out) {
    free(text);
  } else {
    *text_out = text;
    *len_out = len;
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
  LIBSSH2_KNOWNHOSTS *kh = libssh2_knownhost_init(s->session);
  if (!kh) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
  int rc = read_known_hosts(o, kh, nullptr, nullptr);
  char name[600];
  entry_name(s, name, sizeof name);
  // A key that is surely no key of the host: a kind listed for the host
  // answers "mismatch", a kind not listed "not found".
  for (unsigned i = 0; rc == 0 && i < sizeof k_kinds / sizeof k_kinds[0]; ++i) {
    const int check = libssh2_knownhost_checkp(kh, name, -1, "?", 1,
                                               LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                                   k_kinds[i].known_bits,
                                               nullptr);
    if (bk_alloc_watch_failed()) rc = bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    if (check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH || check == LIBSSH2_KNOWNHOST_CHECK_MATCH) plan->listed |= 1u << i;
  }
  libssh2_knownhost_free(kh);
  if (plan->listed) plan->wanted = plan->listed;
  return rc;
}

void plan_algorithms(const host_key_plan &plan, char *out, size_t n) {
  size_t k = 0;
  out[0] = '\0';
  for (unsigned i = 0; i < sizeof k_kinds / sizeof k_kinds[0]; ++i) {
    if (!(plan.wanted & (1u << i))) continue;
    const int w = snprintf(out + k, n - k, "%s%s", k ? "," : "", k_kinds[i].algorithm);
    if (w < 0 || static_cast<size_t>(w) >= n - k) break;
    k += static_cast<size_t>(w);
  }
}

int no_common_key(const op &o, const host_key_plan &plan) {
  const state *s = o.s;
  // libssh2 (1.10) signs and verifies RSA only with SHA-1 ("ssh-rsa"),
  // which OpenSSH 8.8 and later no longer offers.
  const char *rsa_note = (plan.wanted & k_rsa_kind) ? "; RSA host keys are verified only with ssh-rsa signatures, "
                                                      "which OpenSSH 8.8 and later no longer offers"
                                                    : "";
  if (plan.offered[0]) {
    return bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u is not host_key_sha256: the server offers %s%s",
                   o.word, s->host, s->port, plan.offered, rsa_note);
  }
  char wanted[128];
  kind_names(plan.wanted, wanted, sizeof wanted);
  if (plan.listed) {
    return bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u: '%s' lists %s for it, and the server offers none of "
                   "these%s",
                   o.word, s->host, s->port, s->known_hosts, wanted, rsa_note);
  }
  return bk_fail(TARNU_TRANSPORT, "sftp: %s: %s:%u offers no host key of the kinds %s%s", o.word, s->host, s->port,
                 wanted, rsa_note);
}

int verify_host_key(const op &o, host_key_plan *plan) {
  state *s = o.s;
  size_t len = 0;
  int type = 0;
  const char *key = libssh2_session_hostkey(s->session, &len, &type);
  const char *hash = libssh2_hostkey_hash(s->session, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (!key || !hash) return bk_fail(TARNU_TRANSPORT, "sftp: %s: the server showed no host key", o.word);
  char fp[64];
  fingerprint_text(reinterpret_cast<const unsigned char *>(hash), fp);
  unsigned bit = 0;
  const key_kind *kind = kind_of_type(type, &bit);
  const char *kind_name = kind ? kind->name : "unknown";
  char *text = nullptr;
  size_t text_len = 0;
  LIBSSH2_KNOWNHOSTS *kh = nullptr;
  int rc = 0;
  if (s->known_hosts) {
    kh = libssh2_knownhost_init(s->session);
    if (!kh) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    rc = read_known_hosts(o, kh, &text, &text_len);
  }
  if (rc == 0 && text) {
    char *key_b64 = static_cast<char *>(malloc(4 * ((len + 2) / 3) + 1));
    if (!key_b64) {
      rc = bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    } else {
      base64(reinterpret_cast<const unsigned char *>(key), len, key_b64, true);
      if (revoked(text, text_len, key_b64)) {
        rc = bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u (%s %s) is marked @revoked in '%s'", o.word, s->host,
                     s->port, kind_name, fp, s->known_hosts);
      }
      free(key_b64);
    }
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
  if (rc == 0 && kh) {
    char name[600];
    entry_name(s, name, sizeof name);
    char listed[128];
    kind_names(plan->listed, listed, sizeof listed);
    const int check = libssh2_knownhost_checkp(kh, name, -1, key, len,
                                               LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                                   (kind ? kind->known_bits : LIBSSH2_KNOWNHOST_KEY_UNKNOWN),
                                               nullptr);
    if (bk_alloc_watch_failed()) {
      rc = bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    } else if (check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
      rc = bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u has changed: '%s' lists %s for %s, the server shows %s %s",
                   o.word, s->host, s->port, s->known_hosts, listed, name, kind_name, fp);
    } else if (check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
      rc = bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u is not in '%s' (no entry for %s): the server shows %s %s",
                   o.word, s->host, s->port, s->known_hosts, name, kind_name, fp);
    } else if (check != LIBSSH2_KNOWNHOST_CHECK_MATCH) {
      rc = bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u (%s %s) could not be checked", o.word, s->host, s->port,
                   kind_name, fp);
    }
  }
  if (kh) libssh2_knownhost_free(kh);
  free(text);
  return rc;
}

void wipe_free(char *p, size_t n) {
  if (!p) return;
  volatile char *v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
  free(p);
}

namespace {

// What an OpenSSH-format private key says of itself: encrypted (a cipher
// other than "none") and RSA (its public key's type).
void openssh_key_traits(const char *text, size_t len, bool *encrypted, bool *rsa) {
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
  if (!str(&p, &l) || !str(&p, &l) || n - k < 4) return; // kdf name, kdf options
  k += 4;                                                   // the number of keys
  if (!str(&p, &l) || l < 11) return;                       // the first public key
  *rsa = memcmp(p, "\0\0\0\7ssh-rsa", 11) == 0;
}

} // namespace

int read_key_file(const op &o, char **key, size_t *len, bool *is_rsa) {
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
  bool rsa = strstr(t, "-----BEGIN RSA PRIVATE KEY-----") != nullptr;
  openssh_key_traits(t, *len, &encrypted, &rsa);
  *is_rsa = rsa;
  if (encrypted && !s->passphrase_file) {
    wipe_free(*key, *len);
    return bk_fail(TARNU_BAD_CONFIG, "sftp: %s: key_file '%s' is encrypted: give its passphrase in "
                   "key_passphrase_file", o.word, s->key_file);
  }
  return 0;
}

} // namespace sftp
