// SPDX-License-Identifier: MIT
// Backends written in Java: a native descriptor per registered tarnu.Backend whose operations
// call into the VM, fill the library's records from what Java returns and turn every exception
// into a status code with a message.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "common.h"

namespace tj {
namespace {

// One registered Java backend; the descriptor's ctx.
struct bridge {
  jobject backend = nullptr;  // global reference to the tarnu.Backend
  jobject cancel = nullptr;   // global reference to the tarnu.Cancel handed to every list call
  char *id = nullptr;
  arena texts;                // texts of the last call, kept until the next one
  bridge *next = nullptr;
};

bridge *s_bridges;

// Local references a call makes at most at one time (each loop deletes its own).
constexpr jint k_frame = 32;

// One call into a Java backend: the thread's JNIEnv (attaching a thread the VM does not know
// yet), a local frame that takes every reference the call makes, and the texts of the previous
// call let go.
class call {
 public:
  explicit call(bridge *b) {
    if (g_vm->GetEnv(reinterpret_cast<void **>(&env_), JNI_VERSION_1_6) == JNI_EDETACHED) {
#ifdef __ANDROID__
      const jint rc = g_vm->AttachCurrentThread(&env_, nullptr);
#else
      const jint rc = g_vm->AttachCurrentThread(reinterpret_cast<void **>(&env_), nullptr);
#endif
      if (rc != JNI_OK) {
        env_ = nullptr;
        return;
      }
      attached_ = true;
    }
    if (!env_) return;
    if (env_->PushLocalFrame(k_frame) != 0) {
      env_->ExceptionClear();
      status_ = TARNU_OOM;
      return;
    }
    framed_ = true;
    b->texts.clear();
    ++g_depth;
  }
  ~call() {
    if (framed_) {
      --g_depth;
      env_->PopLocalFrame(nullptr);
    }
    if (attached_) g_vm->DetachCurrentThread();
  }
  call(const call &) = delete;
  call &operator=(const call &) = delete;

  // TARNU_OK when the call may go ahead, else the status to answer with.
  int status() const { return framed_ ? TARNU_OK : env_ ? status_ : TARNU_TRANSPORT; }
  JNIEnv *env() const { return env_; }

 private:
  JNIEnv *env_ = nullptr;
  bool attached_ = false;
  bool framed_ = false;
  int status_ = TARNU_TRANSPORT;
};

// Answers code with the message "<op> '<path>': <what><extra>" (without the path part when
// path is NULL). The whole text goes to the library, which cuts it to its slot at a character
// boundary.
int fail(int code, const char *op, const char *path, const char *what, const char *extra = "") {
  const size_t n = strlen(op) + (path ? strlen(path) + 3 : 0) + strlen(what) + strlen(extra) + 3;
  char *text = static_cast<char *>(alloc(n));
  if (!text) return tarnu_backend_error(code, what);
  if (path)
    snprintf(text, n, "%s '%s': %s%s", op, path, what, extra);
  else
    snprintf(text, n, "%s: %s%s", op, what, extra);
  tarnu_backend_error(code, text);
  release(text);
  return code;
}

// The text of a Throwable (its toString, "java.lang.IllegalStateException: why"), or NULL.
jstring describe(JNIEnv *env, jthrowable t) {
  auto s = static_cast<jstring>(env->CallObjectMethod(t, g.object_to_string));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  return s;
}

// Turns the pending exception into the operation's answer. A TarnuException with a status of
// 1..10 answers that status with its own message; anything else answers TARNU_TRANSPORT (an
// OutOfMemoryError TARNU_OOM) with a message naming the exception.
int from_exception(JNIEnv *env, const char *op, const char *path) {
  jthrowable t = env->ExceptionOccurred();
  env->ExceptionClear();
  int code = TARNU_TRANSPORT;
  jstring text = nullptr;
  bool own = false;
  const char *extra = "";
  if (t && env->IsInstanceOf(t, g.tarnu_exception)) {
    code = env->CallIntMethod(t, g.exception_code);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      code = TARNU_TRANSPORT;
    }
    own = code >= 1 && code <= 10;
    if (own) {
      text = static_cast<jstring>(env->CallObjectMethod(t, g.throwable_message));
      if (env->ExceptionCheck()) {
        env->ExceptionClear();
        text = nullptr;
      }
    } else {
      code = TARNU_TRANSPORT;
      text = describe(env, t);
      extra = " (status ok is no failure)";
    }
  } else if (t) {
    if (env->IsInstanceOf(t, g.oom_error)) code = TARNU_OOM;
    text = describe(env, t);
  }
  bool oom;
  char *msg = utf8(env, text, &oom);
  if (own && msg && msg[0])
    tarnu_backend_error(code, msg);
  else
    fail(code, op, path, msg ? msg : own ? tarnu_strerror(code) : "the Java backend threw", extra);
  release(msg);
  return code;
}

// The UTF-8 copy of a String field of obj in the call's texts; *oom on failure.
const char *text_field(JNIEnv *env, jobject obj, jfieldID f, arena *a, bool *oom) {
  auto s = static_cast<jstring>(env->GetObjectField(obj, f));
  const char *t = utf8(env, s, a, oom);
  env->DeleteLocalRef(s);
  return t;
}

// Fills a preset record from an Item. TARNU_OK, or TARNU_OOM when a text could not be copied.
int fill(JNIEnv *env, jobject item, arena *a, tarnu_item *out) {
  bool oom = false;
  out->name = text_field(env, item, g.item_name, a, &oom);
  if (!oom) out->path = text_field(env, item, g.item_path, a, &oom);
  const unsigned fields = static_cast<unsigned>(env->GetIntField(item, g.item_fields));
  if (!oom && (fields & F_TITLE)) out->title = text_field(env, item, g.item_title, a, &oom);
  if (!oom && (fields & F_ID)) out->id = text_field(env, item, g.item_id, a, &oom);
  if (!oom && (fields & F_LOCATOR)) out->locator = text_field(env, item, g.item_locator, a, &oom);
  if (oom) return TARNU_OOM;
  out->fields = fields;
  out->is_folder = env->GetBooleanField(item, g.item_folder) ? 1 : 0;
  out->size = env->GetLongField(item, g.item_size);
  out->mtime_ms = env->GetLongField(item, g.item_mtime);
  out->year = env->GetIntField(item, g.item_year);
  return TARNU_OK;
}

// A Java string of a library text for the backend; NULL with *rc set when it cannot be made.
jstring arg_string(JNIEnv *env, const char *text, const char *op, const char *path, int *rc) {
  jstring s = jstr(env, text);
  if (!s && text) *rc = env->ExceptionCheck() ? from_exception(env, op, path)
                                              : fail(TARNU_OOM, op, path, "no memory for a text");
  return s;
}

int op_open(void *ctx, const char *config) {
  auto *b = static_cast<bridge *>(ctx);
  call c(b);
  if (c.status()) return fail(c.status(), "open", nullptr, "cannot call the Java backend");
  JNIEnv *env = c.env();
  int rc = TARNU_OK;
  jstring cfg = arg_string(env, config, "open", nullptr, &rc);
  if (rc) return rc;
  env->CallVoidMethod(b->backend, g.backend_open, cfg);
  if (env->ExceptionCheck()) return from_exception(env, "open", nullptr);
  return TARNU_OK;
}

int op_list(void *ctx, const char *path, tarnu_list_request *req) {
  auto *b = static_cast<bridge *>(ctx);
  call c(b);
  if (c.status()) return fail(c.status(), "list", path, "cannot call the Java backend");
  JNIEnv *env = c.env();
  int rc = TARNU_OK;
  jstring jpath = arg_string(env, path, "list", path, &rc);
  jstring jcursor = rc ? nullptr : arg_string(env, req->cursor, "list", path, &rc);
  if (rc) return rc;
  const jint cap = req->cap > INT32_MAX ? INT32_MAX : static_cast<jint>(req->cap);

  env->CallVoidMethod(b->cancel, g.cancel_begin,
                      static_cast<jlong>(reinterpret_cast<intptr_t>(req->cancel)));
  jobject page = nullptr;
  if (!env->ExceptionCheck())
    page = env->CallObjectMethod(b->backend, g.backend_list, jpath, jcursor, cap, b->cancel);
  // The flag stops being readable whatever the outcome; a pending exception waits meanwhile.
  jthrowable thrown = env->ExceptionOccurred();
  env->ExceptionClear();
  env->CallVoidMethod(b->cancel, g.cancel_end);
  if (thrown) {
    env->ExceptionClear();
    env->Throw(thrown);
  }
  if (env->ExceptionCheck()) return from_exception(env, "list", path);
  if (!page) return fail(TARNU_TRANSPORT, "list", path, "the Java backend returned no page");

  auto items = static_cast<jobjectArray>(env->GetObjectField(page, g.page_array));
  const jsize n = items ? env->GetArrayLength(items) : 0;
  // Only the records the library handed over are filled. A longer page still reports its full
  // length, so the library refuses it as it refuses any page over capacity.
  const uint64_t fill_n = static_cast<uint64_t>(n) < req->cap ? static_cast<uint64_t>(n) : req->cap;
  for (uint64_t i = 0; i < fill_n; ++i) {
    jobject item = env->GetObjectArrayElement(items, static_cast<jsize>(i));
    // A null entry leaves its preset record alone (no name), which the library rejects.
    if (item && fill(env, item, &b->texts, &req->items[i]) != TARNU_OK)
      return fail(TARNU_OOM, "list", path, "no memory for the page's texts");
    env->DeleteLocalRef(item);
  }
  req->count = static_cast<uint64_t>(n);
  req->more = env->GetBooleanField(page, g.page_more) ? 1 : 0;
  if (req->more) {
    bool oom = false;
    req->next_cursor = text_field(env, page, g.page_cursor, &b->texts, &oom);
    if (oom) return fail(TARNU_OOM, "list", path, "no memory for the cursor");
  }
  return TARNU_OK;
}

int op_stat(void *ctx, const char *path, tarnu_item *out) {
  auto *b = static_cast<bridge *>(ctx);
  call c(b);
  if (c.status()) return fail(c.status(), "stat", path, "cannot call the Java backend");
  JNIEnv *env = c.env();
  int rc = TARNU_OK;
  jstring jpath = arg_string(env, path, "stat", path, &rc);
  if (rc) return rc;
  jobject item = env->CallObjectMethod(b->backend, g.backend_stat, jpath);
  if (env->ExceptionCheck()) return from_exception(env, "stat", path);
  if (!item) return fail(TARNU_TRANSPORT, "stat", path, "the Java backend returned no item");
  if (fill(env, item, &b->texts, out) != TARNU_OK)
    return fail(TARNU_OOM, "stat", path, "no memory for the item's texts");
  return TARNU_OK;
}

int op_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  auto *b = static_cast<bridge *>(ctx);
  call c(b);
  if (c.status()) return fail(c.status(), "locator", path, "cannot call the Java backend");
  JNIEnv *env = c.env();
  int rc = TARNU_OK;
  jstring jpath = arg_string(env, path, "locator", path, &rc);
  if (rc) return rc;
  auto s = static_cast<jstring>(env->CallObjectMethod(b->backend, g.backend_locator, jpath));
  if (env->ExceptionCheck()) return from_exception(env, "locator", path);
  if (!s) return fail(TARNU_TRANSPORT, "locator", path, "the Java backend returned no locator");
  bool oom;
  const char *text = utf8(env, s, &b->texts, &oom);
  if (!text) return fail(TARNU_OOM, "locator", path, "no memory for the locator");
  const size_t n = strlen(text);
  if (n >= out_len) {
    char what[96];
    snprintf(what, sizeof what, "a locator of %zu bytes does not fit in %llu", n,
             static_cast<unsigned long long>(out_len));
    return fail(TARNU_INVALID_ARG, "locator", path, what);
  }
  memcpy(out, text, n + 1);
  return TARNU_OK;
}

// The backend's read writes into a Java array of len bytes, copied into the host's buffer:
// the VM cannot be handed memory of its own, and the backend runs Java code meanwhile.
int op_read(void *ctx, tarnu_read_request *req) {
  auto *b = static_cast<bridge *>(ctx);
  call c(b);
  if (c.status()) return fail(c.status(), "read", req->path, "cannot call the Java backend");
  JNIEnv *env = c.env();
  // A Java file ends before 2^63 bytes; a read past that is past its end.
  if (req->offset > static_cast<uint64_t>(INT64_MAX)) return TARNU_OK;
  int rc = TARNU_OK;
  jstring jpath = arg_string(env, req->path, "read", req->path, &rc);
  if (rc) return rc;
  // At most TARNU_READ_MAX, which an int holds.
  const jint len = static_cast<jint>(req->len);
  jbyteArray arr = env->NewByteArray(len);
  if (!arr) return env->ExceptionCheck() ? from_exception(env, "read", req->path)
                                         : fail(TARNU_OOM, "read", req->path, "no memory for the buffer");
  const jint n = env->CallIntMethod(b->backend, g.backend_read, jpath, static_cast<jlong>(req->offset), arr,
                                    static_cast<jint>(0), len);
  if (env->ExceptionCheck()) return from_exception(env, "read", req->path);
  if (n < 0 || n > len) {
    char what[96];
    snprintf(what, sizeof what, "the Java backend returned a count of %d for %d bytes", n, len);
    return fail(TARNU_TRANSPORT, "read", req->path, what);
  }
  env->GetByteArrayRegion(arr, 0, n, static_cast<jbyte *>(req->buf));
  req->got = static_cast<uint64_t>(n);
  return TARNU_OK;
}

void op_close(void *ctx) {
  auto *b = static_cast<bridge *>(ctx);
  call c(b);
  if (c.status()) return;
  c.env()->CallVoidMethod(b->backend, g.backend_close);
  c.env()->ExceptionClear();  // close has no answer; whatever it threw is dropped
}

void free_bridge(JNIEnv *env, bridge *b) {
  b->texts.clear();
  if (b->backend) {
    env->DeleteGlobalRef(b->backend);
    --g_count.global_refs;
  }
  if (b->cancel) {
    env->DeleteGlobalRef(b->cancel);
    --g_count.global_refs;
  }
  release(b->id);
  b->~bridge();
  release(b);
  --g_count.bridges;
}

}  // namespace

int register_java_backend(JNIEnv *env, jobject backend, const char *id, int caps) {
  void *mem = alloc(sizeof(bridge));
  if (!mem) return TARNU_OOM;
  auto *b = new (mem) bridge();
  ++g_count.bridges;
  if (id) {
    b->id = static_cast<char *>(alloc(strlen(id) + 1));
    if (!b->id) {
      free_bridge(env, b);
      return TARNU_OOM;
    }
    memcpy(b->id, id, strlen(id) + 1);
  }
  if ((b->backend = env->NewGlobalRef(backend))) ++g_count.global_refs;
  jobject cancel = env->NewObject(g.cancel, g.cancel_init);
  if (cancel && (b->cancel = env->NewGlobalRef(cancel))) ++g_count.global_refs;
  env->DeleteLocalRef(cancel);
  if (!b->backend || !b->cancel) {
    env->ExceptionClear();
    free_bridge(env, b);
    return TARNU_OOM;
  }
  tarnu_backend d;
  memset(&d, 0, sizeof d);
  d.struct_size = sizeof d;
  d.id = b->id;
  d.caps = static_cast<uint32_t>(caps);
  d.ctx = b;
  d.open = op_open;
  d.list = op_list;
  d.stat = op_stat;
  d.locator = op_locator;
  d.close = op_close;
  d.read = op_read;  // the registry keeps it only with CAP_READ
  const int rc = tarnu_register(&d);
  if (rc) {
    free_bridge(env, b);
    return rc;
  }
  b->next = s_bridges;
  s_bridges = b;
  return TARNU_OK;
}

void release_all_bridges(JNIEnv *env) {
  while (s_bridges) {
    bridge *next = s_bridges->next;
    free_bridge(env, s_bridges);
    s_bridges = next;
  }
}

void release_bridge(JNIEnv *env, const char *id) {
  for (bridge **at = &s_bridges; *at; at = &(*at)->next) {
    if ((*at)->id && strcmp((*at)->id, id) == 0) {
      bridge *b = *at;
      *at = b->next;
      free_bridge(env, b);
      return;
    }
  }
}

}  // namespace tj
