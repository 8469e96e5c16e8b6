// SPDX-License-Identifier: MIT
// The native methods of tarnu.Native: one library call each, its failure thrown as a
// TarnuException with the library's code and message. The Java side holds its lock around
// every one of them except cancel and flagSet.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <yyjson.h>

#include "common.h"

using namespace tj;

namespace {

// Throws the library's last error under code (a status the call returned).
void throw_last(JNIEnv *env, int code) { throw_tarnu(env, code, tarnu_last_error()); }

// Host calls made by a Java backend from inside one of its operations are refused: the
// library is in the middle of a call of its own.
bool refused_inside_backend(JNIEnv *env, const char *what) {
  // Zero depth means no backend operation is running and the caller may go on. Otherwise an
  // exception is pending when this returns true, so every caller returns at once, before it
  // converts arguments or enters the library.
  if (!g_depth) return false;
  char text[128];
  snprintf(text, sizeof text, "Tarnu.%s called from inside a backend operation", what);
  throw_tarnu(env, TARNU_INVALID_ARG, text);
  return true;
}

// The flag decides, not the text: utf8 also gives NULL for a null Java string, and that is no
// error here. A null argument therefore passes this check and reaches the library as NULL.
bool no_memory(JNIEnv *env, const arg &a) {
  if (!a.oom) return false;
  throw_tarnu(env, TARNU_OOM, "no memory for an argument");
  return true;
}

// The report of the last conformance run as a tarnu.Report, read from its JSON document.
jobject make_report(JNIEnv *env) {
  const char *json = tarnu_result_json();
  yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
  // The yyjson getters accept NULL, so a document that did not parse gives a null root and is
  // caught by the one object check below, as is a root of another type.
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *checks = yyjson_obj_get(root, "checks");
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    throw_tarnu(env, TARNU_OOM, "conformance: no report");
    return nullptr;
  }
  // A missing "checks" member has size 0, so the report then carries an empty array, not a null
  // one.
  const size_t n = yyjson_arr_size(checks);
  jobject report = nullptr;
  jobjectArray arr = env->NewObjectArray(static_cast<jsize>(n), g.check, nullptr);
  for (size_t i = 0; arr && i < n && !env->ExceptionCheck(); ++i) {
    yyjson_val *c = yyjson_arr_get(checks, i);
    // Each round makes up to three local references: name, detail and check. The frame frees them
    // together, so their number does not grow with the number of checks; a stored check stays
    // reachable through arr. If the frame cannot be made, an exception is pending and no report is
    // built.
    if (env->PushLocalFrame(4) != 0) break;
    jstring name = jstr(env, yyjson_get_str(yyjson_obj_get(c, "check")));
    jstring detail = env->ExceptionCheck() ? nullptr
                                           : jstr(env, yyjson_get_str(yyjson_obj_get(c, "detail")));
    // Most JNI calls are not allowed while an exception is pending, so each step that may throw is
    // followed by a check before the next one. A check without a "detail" member gets a null
    // string, which is not a failure.
    jobject check = env->ExceptionCheck()
                        ? nullptr
                        : env->NewObject(g.check, g.check_init, name,
                                         static_cast<jboolean>(yyjson_get_bool(yyjson_obj_get(c, "ok"))),
                                         detail);
    if (check) env->SetObjectArrayElement(arr, static_cast<jsize>(i), check);
    env->PopLocalFrame(nullptr);
  }
  if (arr && !env->ExceptionCheck()) {
    jstring backend = jstr(env, yyjson_get_str(yyjson_obj_get(root, "backend")));
    jstring text = env->ExceptionCheck() ? nullptr : jstr(env, json);
    if (!env->ExceptionCheck())
      report = env->NewObject(
          g.report, g.report_init, backend,
          static_cast<jint>(yyjson_get_int(yyjson_obj_get(root, "assertions"))),
          static_cast<jint>(yyjson_get_int(yyjson_obj_get(root, "failed"))), arr, text);
  }
  yyjson_doc_free(doc);
  return report;
}

}  // namespace

// The VM finds a native method by its symbol name, so NATIVE(jint, listNext) must become
// Java_tarnu_Native_listNext, unmangled through extern "C". Renaming a method here without its
// Java declaration ends in an UnsatisfiedLinkError.
#define NATIVE(ret, name) extern "C" JNIEXPORT ret JNICALL Java_tarnu_Native_##name

NATIVE(jstring, version)(JNIEnv *env, jclass) { TJ_LOCKED_CALL; return jstr(env, tarnu_version()); }

NATIVE(void, register)(JNIEnv *env, jclass, jobject backend, jstring id, jint caps) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "register")) return;
  // A null backend goes to the library for its own refusal. The call is an argument of throw_last,
  // so it has finished before the last error is read and the message belongs to it.
  if (!backend) {
    throw_last(env, tarnu_register(nullptr));
    return;
  }
  arg a(env, id);
  if (no_memory(env, a)) return;
  const int rc = register_java_backend(env, backend, a.text, caps);
  // The bridge can run out of memory without the library having failed. Its last error would then
  // tell of something else, so the message is given here; in the other cases the library's own
  // text fits the code.
  if (rc == TARNU_OOM && tarnu_last_code() != TARNU_OOM)
    throw_tarnu(env, rc, "register: no memory for the backend's bridge");
  else if (rc)
    throw_last(env, rc);
}

NATIVE(jstring, registerPlugin)(JNIEnv *env, jclass, jstring nameOrFile) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "registerPlugin")) return nullptr;
  arg a(env, nameOrFile);
  if (no_memory(env, a)) return nullptr;
  // The library loads the plugin, and unloads it in tarnu_reset.
  if (const int rc = tarnu_register_plugin(a.text)) {
    throw_last(env, rc);
    return nullptr;
  }
  ++g_count.plugins;
  return jstr(env, tarnu_backend_id(tarnu_backend_count() - 1));
}

NATIVE(void, open)(JNIEnv *env, jclass, jstring id, jstring config) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "open")) return;
  arg i(env, id), c(env, config);
  // The second check runs only if the first found nothing, so at most one exception is thrown.
  // Both texts are released by their destructors on every way out.
  if (no_memory(env, i) || no_memory(env, c)) return;
  if (const int rc = tarnu_open(i.text, c.text)) throw_last(env, rc);
}

NATIVE(void, close)(JNIEnv *env, jclass) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "close")) return;
  tarnu_close();
}

NATIVE(void, reset)(JNIEnv *env, jclass) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "reset")) return;
  tarnu_reset();
  // The registry is empty now and the open backend closed: nothing can call a bridge or a
  // plugin any more.
  release_all_bridges(env);
  g_count.plugins = 0;
}

NATIVE(void, setPageSize)(JNIEnv *env, jclass, jint n) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "setPageSize")) return;
  if (const int rc = tarnu_set_page_size(n)) throw_last(env, rc);
}

NATIVE(void, list)(JNIEnv *env, jclass, jstring path) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "list")) return;
  arg p(env, path);
  if (no_memory(env, p)) return;
  if (const int rc = tarnu_list(p.text)) throw_last(env, rc);
}

NATIVE(jint, listNext)(JNIEnv *env, jclass) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "Listing.next")) return 0;
  const int r = tarnu_list_next();
  // A negative result is a negated status: -r turns it back into the code to throw. Zero and
  // positive results go to Java unchanged.
  if (r < 0) throw_last(env, -r);
  return r;
}

NATIVE(jobjectArray, items)(JNIEnv *env, jclass, jint from) {
  TJ_LOCKED_CALL;
  const int count = tarnu_count();
  // With 8 records and from = 3, n is 5 and records 3 to 7 are copied into slots 0 to 4. A start
  // at or past the count gives an empty array.
  const int n = from < count ? count - from : 0;
  jobjectArray arr = env->NewObjectArray(n, g.item, nullptr);
  for (int i = 0; arr && i < n; ++i) {
    jobject item = make_item(env, tarnu_item_at(from + i));
    if (!item) return nullptr;  // OutOfMemoryError pending
    env->SetObjectArrayElement(arr, i, item);
    // Local references otherwise last until the native method returns, one for each record of a
    // long listing. The array keeps the item alive.
    env->DeleteLocalRef(item);
  }
  return arr;
}

NATIVE(jboolean, more)(JNIEnv *, jclass) { TJ_LOCKED_CALL; return tarnu_more() ? JNI_TRUE : JNI_FALSE; }

NATIVE(jint, rejected)(JNIEnv *, jclass) { TJ_LOCKED_CALL; return tarnu_rejected(); }

NATIVE(jstring, notice)(JNIEnv *env, jclass) {
  TJ_LOCKED_CALL;
  const char *text = tarnu_last_error();
  // A message beside code 0 is a remark on a call that succeeded. After a failure, or with an
  // empty text, the result is null, so an error is not reported a second time as a notice.
  return tarnu_last_code() == 0 && text[0] ? jstr(env, text) : nullptr;
}

NATIVE(jobject, get)(JNIEnv *env, jclass, jstring path) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "get")) return nullptr;
  arg p(env, path);
  if (no_memory(env, p)) return nullptr;
  // No record is passed to be filled; the one found is read through tarnu_got() afterwards, so no
  // other library call may come between the two.
  if (const int rc = tarnu_get(p.text, nullptr)) {
    throw_last(env, rc);
    return nullptr;
  }
  return make_item(env, tarnu_got());
}

NATIVE(jstring, locator)(JNIEnv *env, jclass, jstring path) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "locator")) return nullptr;
  arg p(env, path);
  if (no_memory(env, p)) return nullptr;
  const char *text = tarnu_locator(p.text);
  if (!text) {
    throw_last(env, tarnu_last_code());
    return nullptr;
  }
  return jstr(env, text);
}

// Unlike its neighbours this does not test g_depth, so a Java backend may join paths while one of
// its operations runs.
NATIVE(jstring, join)(JNIEnv *env, jclass, jstring folder, jstring name) {
  TJ_LOCKED_CALL;
  arg f(env, folder), n(env, name);
  if (no_memory(env, f) || no_memory(env, n)) return nullptr;
  const char *text = tarnu_path_join(f.text, n.text);
  if (!text) {
    throw_last(env, TARNU_INVALID_ARG);
    return nullptr;
  }
  return jstr(env, text);
}

NATIVE(jstring, resultJson)(JNIEnv *env, jclass) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "resultJson")) return nullptr;
  return jstr(env, tarnu_result_json());
}

NATIVE(void, decode)(JNIEnv *env, jclass, jstring json) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "decode")) return;
  arg t(env, json);
  if (no_memory(env, t)) return;
  if (const int rc = tarnu_decode(t.text)) throw_last(env, rc);
}

// Runs without the lock, and so without TJ_LOCKED_CALL: the call to be stopped holds that lock in
// another thread, and waiting for it would make the cancel come too late.
NATIVE(void, cancel)(JNIEnv *, jclass) { tarnu_cancel(); }

// Reads into a native buffer, copied into buf[off..]: a Java array cannot be pinned while a
// Java backend serves the read.
NATIVE(jint, read)(JNIEnv *env, jclass, jstring path, jlong offset, jbyteArray buf, jint off, jint len) {
  if (refused_inside_backend(env, "read")) return 0;
  arg p(env, path);
  if (no_memory(env, p)) return 0;
  // A length of 0 leaves mem null without counting as a failure, so the library is still called
  // and can report on the path.
  void *mem = len > 0 ? alloc(static_cast<size_t>(len)) : nullptr;
  if (len > 0 && !mem) {
    throw_tarnu(env, TARNU_OOM, "read: no memory for the buffer");
    return 0;
  }
  uint64_t got = 0;
  const int rc = tarnu_read(p.text, static_cast<uint64_t>(offset), mem, static_cast<uint64_t>(len), &got);
  // Only the bytes received are copied: with off = 10 and got = 100, buf[10] to buf[109] change
  // and the rest keeps its content. If the range does not fit the array, the VM throws; rc is 0
  // then, so no second exception follows, and mem is still released.
  if (rc == TARNU_OK && got > 0) env->SetByteArrayRegion(buf, off, static_cast<jsize>(got), static_cast<jbyte *>(mem));
  release(mem);
  if (rc) throw_last(env, rc);
  return static_cast<jint>(got);
}

NATIVE(jboolean, cancelRequested)(JNIEnv *, jclass) { return tarnu_cancel_requested() ? JNI_TRUE : JNI_FALSE; }

NATIVE(jstring, statusName)(JNIEnv *env, jclass, jint code) { return jstr(env, tarnu_strerror(code)); }

NATIVE(jobject, conformance)(JNIEnv *env, jclass, jstring id, jstring config, jstring root) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "conformance")) return nullptr;
  arg i(env, id), c(env, config), r(env, root);
  if (no_memory(env, i) || no_memory(env, c) || no_memory(env, r)) return nullptr;
  const int rc = tarnu_conformance(i.text, c.text, r.text);
  // Any other nonzero status still leads to the report, so failures found by the run reach Java as
  // its result and not as an exception.
  if (rc == TARNU_OOM && tarnu_last_code() == TARNU_OOM) {
    throw_last(env, rc);
    return nullptr;
  }
  return make_report(env);
}

NATIVE(void, fakeLoadTree)(JNIEnv *env, jclass, jstring json) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "fakeLoadTree")) return;
  arg t(env, json);
  if (no_memory(env, t)) return;
  if (const int rc = tarnu_fake_load_tree(t.text)) throw_last(env, rc);
}

NATIVE(void, fakeRegister)(JNIEnv *env, jclass) {
  TJ_LOCKED_CALL;
  if (refused_inside_backend(env, "fakeRegister")) return;
  // The old bridge may be let go only after the registration succeeded; until then the registry
  // can still hold the backend that uses it.
  if (const int rc = tarnu_fake_register()) {
    throw_last(env, rc);
    return;
  }
  // The fake took the place of any backend registered under "fake".
  release_bridge(env, "fake");
}

// The jlong carries the address of a native int, which must stay allocated for the whole call. No
// lock is needed for the single atomic load.
NATIVE(jboolean, flagSet)(JNIEnv *, jclass, jlong flag) {
  // Read atomically: the host raises the flag from another thread.
  return __atomic_load_n(reinterpret_cast<volatile int *>(static_cast<intptr_t>(flag)), __ATOMIC_SEQ_CST) ? JNI_TRUE
                                                                                                       : JNI_FALSE;
}

NATIVE(jlongArray, counters)(JNIEnv *env, jclass) {
  TJ_LOCKED_CALL;
  // Stays -1 where mallinfo2 does not exist, which tells "not measured" apart from an empty heap.
  jlong heap = -1;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 mi = mallinfo2();
  // Large blocks that malloc maps on their own are counted only in hblkhd, so both numbers are
  // needed for the total in use.
  heap = static_cast<jlong>(mi.uordblks + mi.hblkhd);
#endif
  // The Java side receives bare numbers, so their order is the contract: a new counter must not
  // shift the existing positions.
  const jlong values[5] = {g_count.bridges, g_count.global_refs, g_count.bytes, g_count.plugins,
                           heap};
  jlongArray arr = env->NewLongArray(5);
  if (arr) env->SetLongArrayRegion(arr, 0, 5, values);
  return arr;
}
