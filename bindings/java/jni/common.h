// SPDX-License-Identifier: MIT
// Shared parts of the JNI layer: cached classes and member ids, counted native memory, text
// conversion between Java strings and UTF-8, and Java objects made from library records.
#ifndef TARNU_JNI_COMMON_H
#define TARNU_JNI_COMMON_H

#include <jni.h>
#include <stddef.h>

#include "tarnu.h"

namespace tj {

// Looked up once when the library is loaded; the classes are global references held for the
// life of the process.
struct ids {
  jclass item, tarnu_exception, report, check, oom_error;
  jmethodID item_init, exception_init, exception_code, throwable_message, object_to_string;
  jmethodID report_init, check_init;
  jfieldID item_name, item_path, item_folder, item_fields, item_size, item_mtime, item_title,
      item_year, item_id, item_locator;
  jfieldID page_array, page_more, page_cursor;
  jclass cancel;
  jmethodID cancel_init, cancel_begin, cancel_end;
  jmethodID backend_open, backend_list, backend_stat, backend_locator, backend_close, backend_read;
};
extern ids g;
extern JavaVM *g_vm;

// What the binding holds, for the tests that check it stays flat.
struct counters {
  long bridges;      // Java backends registered
  long global_refs;  // global references made for them
  long bytes;        // native memory allocated through alloc() and not yet freed
  long plugins;      // shared objects loaded by registerPlugin
};
extern counters g_count;

// Nonzero while a Java backend's operation runs; host calls made then are refused.
extern int g_depth;

// Opens every native method that runs with Tarnu.LOCK held. Under ThreadSanitizer it tells
// the sanitizer that those calls follow one another, as the lock makes them: a lock of the
// VM's is invisible to it, and each of the library's globals would be reported as a race.
// Elsewhere it is nothing.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
struct locked_call {
  static char order;
  locked_call() { __tsan_acquire(&order); }
  ~locked_call() { __tsan_release(&order); }
};
#define TJ_LOCKED_CALL const tj::locked_call tj_locked_call_
#else
#define TJ_LOCKED_CALL (void)0
#endif

// malloc and free with the bytes counted in g_count.bytes. alloc returns NULL when memory
// runs out.
void *alloc(size_t n);
void release(void *p);

// Texts of one backend call: blocks freed together at the start of the next call.
struct arena {
  struct block;
  block *head = nullptr;
  void *take(size_t n);
  void clear();
};

// The UTF-8 form of a Java string: surrogate pairs become 4-byte sequences. U+0000 and
// unpaired surrogates are written as the byte sequences Java's own encoder uses (C0 80, ED ..),
// which are not valid UTF-8, so the library refuses such a text instead of cutting it short.
// Returns NULL for a null string (nothing allocated) or when memory runs out (*oom set).
char *utf8(JNIEnv *env, jstring s, arena *a, bool *oom);
// The same into alloc() memory, freed with release().
char *utf8(JNIEnv *env, jstring s, bool *oom);

// A Java string of a UTF-8 text; bytes that are not valid UTF-8 become U+FFFD (and C0 80
// U+0000). NULL with an exception pending when the VM is out of memory; NULL for a NULL text.
jstring jstr(JNIEnv *env, const char *text);

// An Item copied from a library record; NULL with an exception pending on failure.
jobject make_item(JNIEnv *env, const tarnu_item *it);

// Throws TarnuException(code, message) in env (a message that is not UTF-8 is shown with
// U+FFFD in place of the bad bytes).
void throw_tarnu(JNIEnv *env, int code, const char *message);

// A host argument as UTF-8 in alloc() memory, released at the end of the scope.
struct arg {
  char *text = nullptr;
  bool oom = false;
  arg(JNIEnv *env, jstring s) { text = utf8(env, s, &oom); }
  ~arg() { release(text); }
  arg(const arg &) = delete;
  arg &operator=(const arg &) = delete;
};

// The bridges of Java backends (bridge.cpp).
int register_java_backend(JNIEnv *env, jobject backend, const char *id, int caps);
// Lets go of every bridge the registry no longer holds after tarnu_reset, or of the one
// registered under id after another registration replaced it.
void release_all_bridges(JNIEnv *env);
void release_bridge(JNIEnv *env, const char *id);

}  // namespace tj

#endif
