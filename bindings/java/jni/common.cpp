// SPDX-License-Identifier: MIT
#include "common.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace tj {

// Carries text, items and errors between Java and the library. JNI_OnLoad stores the VM and fills
// the class and ID table g through look_up, which has to succeed before the conversions here are
// used. Java strings become UTF-8 through utf8(), measured first and then written into memory from
// alloc() or an arena; jstr() decodes the other way and replaces malformed bytes. make_item and
// throw_tarnu build their Java objects from jstr() and g. Blocks from alloc() are counted in
// g_count.bytes until release().
ids g;
JavaVM *g_vm;
counters g_count;
int g_depth;
#if defined(__SANITIZE_THREAD__)
char locked_call::order;
#endif

namespace {

// Every block carries its size in front, so release() can count it off.
struct alignas(16) header {
  // The bytes the caller asked for, without the header.
  size_t size;
};

// Java strings up to this many UTF-16 units are read into a buffer on the stack.
constexpr jsize k_stack_units = 256;

// Byte count of the UTF-8 form of s[0..n) (see utf8() for the forms).
size_t utf8_size(const jchar *s, jsize n) {
  size_t total = 0;
  for (jsize i = 0; i < n; ++i) {
    const jchar c = s[i];
    // A high surrogate counts as a pair only when a low one follows; alone, it falls through to
    // the three-byte form.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      total += 4;
      ++i;
    } else if (c == 0 || c < 0x800) {
      // U+0000 takes two bytes, so the text holds no zero byte before its end and strlen sees all
      // of it.
      total += c != 0 && c < 0x80 ? 1 : 2;
    } else {
      total += 3;
    }
  }
  return total;
}

// Writes the encoding and a final NUL, and returns the address of that NUL. The branches must stay
// in step with utf8_size, since the buffer holds exactly that count plus one.
char *utf8_put(const jchar *s, jsize n, char *w) {
  for (jsize i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
      c = 0x10000 + ((c - 0xd800) << 10) + (s[++i] - 0xdc00);
      *w++ = static_cast<char>(0xf0 | (c >> 18));
      *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *w++ = static_cast<char>(0x80 | (c & 0x3f));
    } else if (c != 0 && c < 0x80) {
      *w++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *w++ = static_cast<char>(0xc0 | (c >> 6));
      *w++ = static_cast<char>(0x80 | (c & 0x3f));
    } else {
      *w++ = static_cast<char>(0xe0 | (c >> 12));
      *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *w++ = static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  *w = '\0';
  return w;
}

// Reads s into a UTF-16 buffer and encodes it into memory from take(ctx, bytes).
template <class Take>
char *encode(JNIEnv *env, jstring s, bool *oom, Take take) {
  *oom = false;
  // A null string is no failure: the result is NULL with *oom false, and callers tell the two
  // cases apart by that flag.
  if (!s) return nullptr;
  const jsize n = env->GetStringLength(s);
  jchar stack[k_stack_units];
  jchar *units = stack;
  if (n > k_stack_units) {
    // Plain malloc keeps this scratch buffer out of g_count; it is freed below whether or not take
    // succeeds.
    units = static_cast<jchar *>(malloc(static_cast<size_t>(n) * sizeof(jchar)));
    if (!units) {
      *oom = true;
      return nullptr;
    }
  }
  env->GetStringRegion(s, 0, n, units);
  char *out = static_cast<char *>(take(utf8_size(units, n) + 1));
  if (out)
    utf8_put(units, n, out);
  else
    *oom = true;
  if (units != stack) free(units);
  return out;
}

// One character of UTF-8 at p (n bytes left): its code point and length, or 0 when the bytes
// there are not a valid character.
int decode_one(const unsigned char *p, size_t n, uint32_t *cp) {
  const unsigned char b = p[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  // Tests the index before reading, so a character cut off by the end of the text is rejected
  // without reading past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xc0) == 0x80; };
  // The two-byte NUL that utf8_put writes is the one overlong form accepted; any other sequence
  // starting with C0 or C1 ends at return 0.
  if (b == 0xc0 && n > 1 && p[1] == 0x80) {
    *cp = 0;
    return 2;
  }
  if (b >= 0xc2 && b <= 0xdf && cont(1)) {
    *cp = ((b & 0x1fu) << 6) | (p[1] & 0x3fu);
    return 2;
  }
  if (b >= 0xe0 && b <= 0xef && cont(1) && cont(2)) {
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate. E2 82 AC passes and gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    const unsigned char lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
    if (p[1] < lo || p[1] > hi) return 0;
    *cp = ((b & 0x0fu) << 12) | ((p[1] & 0x3fu) << 6) | (p[2] & 0x3fu);
    return 3;
  }
  if (b >= 0xf0 && b <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    // These bounds keep the result within 0x10000 to 0x10FFFF.
    const unsigned char lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
    if (p[1] < lo || p[1] > hi) return 0;
    *cp = ((b & 0x07u) << 18) | ((p[1] & 0x3fu) << 12) | ((p[2] & 0x3fu) << 6) | (p[3] & 0x3fu);
    return 4;
  }
  return 0;
}

}  // namespace

// Returns the memory just behind the header: alloc(5) takes 21 bytes from malloc and counts 5.
// NULL when the sum would overflow or malloc fails, with nothing counted.
void *alloc(size_t n) {
  if (n > SIZE_MAX - sizeof(header)) return nullptr;
  auto *h = static_cast<header *>(malloc(sizeof(header) + n));
  if (!h) return nullptr;
  h->size = n;
  g_count.bytes += static_cast<long>(n);
  return h + 1;
}

// Takes only pointers from alloc(), because it steps back to the header in front; NULL is ignored.
void release(void *p) {
  if (!p) return;
  header *h = static_cast<header *>(p) - 1;
  g_count.bytes -= static_cast<long>(h->size);
  free(h);
}

// One link of the arena's list, newest first. data is allocated with cap bytes, not the one
// declared.
struct arena::block {
  block *next;
  size_t used, cap;
  alignas(16) char data[1];
};

namespace {
constexpr size_t k_block = 16384;
}

// Hands out n bytes with no padding for alignment, which suits text only. Blocks never move, so
// earlier pointers hold until clear().
void *arena::take(size_t n) {
  if (!head || head->cap - head->used < n) {
    // A request over 16384 bytes gets a block of its own size. With 100 bytes left and 200 wanted,
    // a new block goes in front and those 100 stay unused.
    const size_t cap = n > k_block ? n : k_block;
    auto *b = static_cast<block *>(alloc(offsetof(block, data) + cap));
    if (!b) return nullptr;
    b->next = head;
    b->used = 0;
    b->cap = cap;
    head = b;
  }
  char *p = head->data + head->used;
  head->used += n;
  return p;
}

// Ends the life of every text taken from the arena. head finishes null, so the arena can be filled
// or cleared again.
void arena::clear() {
  while (head) {
    block *next = head->next;
    release(head);
    head = next;
  }
}

// The text belongs to the arena and must not be passed to release().
char *utf8(JNIEnv *env, jstring s, arena *a, bool *oom) {
  return encode(env, s, oom, [a](size_t n) { return a->take(n); });
}

// The caller owns the text and gives it back with release().
char *utf8(JNIEnv *env, jstring s, bool *oom) {
  return encode(env, s, oom, [](size_t n) { return alloc(n); });
}

// NULL without an exception for NULL text; when memory runs out, NULL with an OutOfMemoryError
// pending.
jstring jstr(JNIEnv *env, const char *text) {
  if (!text) return nullptr;
  const size_t n = strlen(text);
  jchar stack[k_stack_units];
  stack[0] = 0;  // (an empty text writes none)
  jchar *units = stack;
  // One unit per byte is enough: a four-byte character makes two units, and a bad byte makes one.
  // The INT32_MAX limit keeps the final length within jsize.
  if (n > static_cast<size_t>(k_stack_units)) {
    units = n <= static_cast<size_t>(INT32_MAX) ? static_cast<jchar *>(malloc(n * sizeof(jchar)))
                                                : nullptr;
    if (!units) {
      env->ThrowNew(g.oom_error, "tarnu: no memory for a text");
      return nullptr;
    }
  }
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0, w = 0;
  while (i < n) {
    uint32_t cp;
    const int len = decode_one(p + i, n - i, &cp);
    if (len == 0) {
      // Skipping a single byte lets decoding resume at the next valid character: 61 FF 62 becomes
      // a, U+FFFD, b.
      units[w++] = 0xfffd;
      ++i;
      continue;
    }
    i += static_cast<size_t>(len);
    if (cp >= 0x10000) {
      // 0x1F600 leaves 0xF600, which splits into D83D and DE00.
      cp -= 0x10000;
      units[w++] = static_cast<jchar>(0xd800 + (cp >> 10));
      units[w++] = static_cast<jchar>(0xdc00 + (cp & 0x3ff));
    } else {
      units[w++] = static_cast<jchar>(cp);
    }
  }
  jstring s = env->NewString(units, static_cast<jsize>(w));
  if (units != stack) free(units);
  return s;
}

// Returns a local reference in the caller's frame, or null when the name or path came out null or
// an exception is pending.
jobject make_item(JNIEnv *env, const tarnu_item *it) {
  if (env->PushLocalFrame(8) != 0) return nullptr;
  const unsigned f = tarnu_item_fields(it);
  jstring name = jstr(env, tarnu_item_name(it));
  jstring path = name ? jstr(env, tarnu_item_path(it)) : nullptr;
  jstring title = nullptr, id = nullptr, locator = nullptr;
  jobject item = nullptr;
  // The checks between the conversions matter because most JNI functions must not be called with
  // an exception pending.
  if (path && !env->ExceptionCheck()) {
    if (f & F_TITLE) title = jstr(env, tarnu_item_title(it));
    if ((f & F_ID) && !env->ExceptionCheck()) id = jstr(env, tarnu_item_backend_id(it));
    if ((f & F_LOCATOR) && !env->ExceptionCheck()) locator = jstr(env, tarnu_item_locator(it));
  }
  if (path && !env->ExceptionCheck()) {
    // Variadic arguments are not converted, so the casts must give the exact types, in the order
    // of the constructor signature in look_up.
    item = env->NewObject(g.item, g.item_init, name, path,
                          static_cast<jboolean>(tarnu_item_is_folder(it) ? JNI_TRUE : JNI_FALSE),
                          static_cast<jint>(f), static_cast<jlong>(tarnu_item_size(it)),
                          static_cast<jlong>(tarnu_item_mtime_ms(it)), title,
                          static_cast<jint>(tarnu_item_year(it)), id, locator);
  }
  // Frees the strings with the frame and carries item over to the outer one.
  return env->PopLocalFrame(item);
}

void throw_tarnu(JNIEnv *env, int code, const char *message) {
  if (env->ExceptionCheck()) return;  // an OutOfMemoryError already on its way
  jstring text = jstr(env, message ? message : "");
  // The exception that jstr left pending then reaches Java instead.
  if (!text) return;
  auto e = static_cast<jthrowable>(
      env->NewObject(g.tarnu_exception, g.exception_init, static_cast<jint>(code), text));
  if (e) env->Throw(e);
}

namespace {

// Runs during loading, where FindClass uses the class loader of the library's own classes; a
// native thread attached later would not get that loader.
bool look_up(JNIEnv *env) {
  auto global = [env](const char *name) -> jclass {
    jclass local = env->FindClass(name);
    if (!local) return nullptr;
    // A local reference dies when JNI_OnLoad returns, so the classes kept in g need global ones.
    auto cls = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return cls;
  };
  if (!(g.item = global("tarnu/Item")) || !(g.tarnu_exception = global("tarnu/TarnuException")) ||
      !(g.report = global("tarnu/Report")) || !(g.check = global("tarnu/Report$Check")) ||
      !(g.oom_error = global("java/lang/OutOfMemoryError")) || !(g.cancel = global("tarnu/Cancel")))
    return false;
  // These four serve only to resolve IDs, which are not references, so local references are
  // enough.
  jclass page = env->FindClass("tarnu/Page");
  jclass backend = env->FindClass("tarnu/Backend");
  jclass throwable = env->FindClass("java/lang/Throwable");
  jclass object = env->FindClass("java/lang/Object");
  if (!page || !backend || !throwable || !object) return false;
  g.item_init = env->GetMethodID(
      g.item, "<init>",
      "(Ljava/lang/String;Ljava/lang/String;ZIJJLjava/lang/String;ILjava/lang/String;"
      "Ljava/lang/String;)V");
  g.exception_init = env->GetMethodID(g.tarnu_exception, "<init>", "(ILjava/lang/String;)V");
  g.exception_code = env->GetMethodID(g.tarnu_exception, "code", "()I");
  g.throwable_message = env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;");
  g.object_to_string = env->GetMethodID(object, "toString", "()Ljava/lang/String;");
  g.report_init = env->GetMethodID(g.report, "<init>",
                                   "(Ljava/lang/String;II[Ltarnu/Report$Check;Ljava/lang/String;)V");
  g.check_init = env->GetMethodID(g.check, "<init>", "(Ljava/lang/String;ZLjava/lang/String;)V");
  g.item_name = env->GetFieldID(g.item, "name", "Ljava/lang/String;");
  g.item_path = env->GetFieldID(g.item, "path", "Ljava/lang/String;");
  g.item_folder = env->GetFieldID(g.item, "folder", "Z");
  g.item_fields = env->GetFieldID(g.item, "fields", "I");
  g.item_size = env->GetFieldID(g.item, "size", "J");
  g.item_mtime = env->GetFieldID(g.item, "mtimeMs", "J");
  g.item_title = env->GetFieldID(g.item, "title", "Ljava/lang/String;");
  g.item_year = env->GetFieldID(g.item, "year", "I");
  g.item_id = env->GetFieldID(g.item, "id", "Ljava/lang/String;");
  g.item_locator = env->GetFieldID(g.item, "locator", "Ljava/lang/String;");
  g.page_array = env->GetFieldID(page, "array", "[Ltarnu/Item;");
  g.page_more = env->GetFieldID(page, "more", "Z");
  g.page_cursor = env->GetFieldID(page, "nextCursor", "Ljava/lang/String;");
  g.cancel_init = env->GetMethodID(g.cancel, "<init>", "()V");
  g.cancel_begin = env->GetMethodID(g.cancel, "begin", "(J)V");
  g.cancel_end = env->GetMethodID(g.cancel, "end", "()V");
  g.backend_open = env->GetMethodID(backend, "open", "(Ljava/lang/String;)V");
  g.backend_list = env->GetMethodID(
      backend, "list", "(Ljava/lang/String;Ljava/lang/String;ILtarnu/Cancel;)Ltarnu/Page;");
  g.backend_stat = env->GetMethodID(backend, "stat", "(Ljava/lang/String;)Ltarnu/Item;");
  g.backend_locator = env->GetMethodID(backend, "locator", "(Ljava/lang/String;)Ljava/lang/String;");
  g.backend_close = env->GetMethodID(backend, "close", "()V");
  g.backend_read = env->GetMethodID(backend, "read", "(Ljava/lang/String;J[BII)I");
  return !env->ExceptionCheck();
}

}  // namespace

}  // namespace tj

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *) {
  JNIEnv *env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
  // Backend calls use this pointer to find or attach the JNIEnv of whatever thread they run on.
  tj::g_vm = vm;
  // JNI_ERR makes the VM refuse the library, so a Java class that does not match shows up at load
  // time.
  if (!tj::look_up(env)) return JNI_ERR;
  return JNI_VERSION_1_6;
}
