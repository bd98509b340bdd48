// The user-code document as a table.  The file it lives in is rewritten by
// a saver thread and replicated across the cluster, so its reader keeps
// every code it can rather than lose the table over one damaged item.
#include <new>

#include "records/engine/recfield.h"
#include "records/system/user_code.h"

namespace {

constexpr RecField kCodeRows[] = {
    RF_TEXT(clfwverify_user_code, username, "username", 0),
    RF_TEXT(clfwverify_user_code, authenticator, "authenticator", 0),
    RF_TEXT(clfwverify_user_code, group, "group", 0),
    RF_NUM(clfwverify_user_code, first_logon, "first_logon", 0, 0),
    RF_NUM(clfwverify_user_code, code, "code", 0, 0),
};
constexpr RecTable kCodeTable = REC_TABLE(clfwverify_user_code, kCodeRows);
constexpr RecDocSpec kCodeDoc{.collection = "user_codes",
                              .item = "user_code",
                              .count_name = "n_user_codes",
                              .rows = &kCodeTable,
                              .flags = RD_EMPTY_DOC | RD_INDENTED | RD_COUNT_LENIENT};

}  // namespace

int empacota_user_codes(char** text, int* len, const clfwverify_user_code* recs, int count) {
  return rec_pack(&kCodeDoc, text, len, recs, count, nullptr);
}

int desempacota_user_codes(const char* text, int len, clfwverify_user_code** recs, int* count) {
  if (recs == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  *recs = nullptr;
  *count = 0;
  if (text == nullptr || len <= 0) return REC_INVALID_PARAMETER;
  void* out = nullptr;
  int n = 0;
  int rc = rec_unpack(&kCodeDoc, text, len, &out, &n, nullptr);
  *recs = static_cast<clfwverify_user_code*>(out);
  *count = n;
  return rc;
}

int empacota_user_codes_stream(const clfwverify_user_code* recs, int count, RecSink sink, void* ctx, size_t* len) {
  return rec_pack_stream(&kCodeDoc, recs, count, sink, ctx, len);
}

namespace {

// The source seen through what desempacota_user_codes makes of its text
// before parsing: no text is refused, and one whose first byte is NUL holds
// no codes.
struct FirstByte {
  RecSource source;
  void* ctx;
  bool started = false;
  bool none = false;       // the source gave nothing at all
  bool nul_first = false;  // its first byte was NUL
};

int read_checked(void* p, char* buf, int len) {
  auto* f = static_cast<FirstByte*>(p);
  const int n = f->source(f->ctx, buf, len);
  if (!f->started && n >= 0) {
    f->started = true;
    f->none = n == 0;
    f->nul_first = n > 0 && buf[0] == '\0';
    if (f->nul_first) return 0;
  }
  return f->nul_first ? 0 : n;
}

int take_code(void* to, const void* rec) {
  try {
    static_cast<std::vector<clfwverify_user_code>*>(to)->push_back(*static_cast<const clfwverify_user_code*>(rec));
  } catch (const std::bad_alloc&) {
    return REC_OUT_OF_MEMORY;
  }
  return 0;
}

}  // namespace

int desempacota_user_codes_stream(RecSource source, void* ctx, std::vector<clfwverify_user_code>* out) {
  if (out == nullptr || source == nullptr) return REC_INVALID_PARAMETER;
  const size_t before = out->size();
  FirstByte f{source, ctx};
  int n = 0;
  int rc = rec_unpack_stream(&kCodeDoc, read_checked, &f, take_code, out, &n);
  if (f.nul_first) {
    rc = REC_OK;
    n = 0;
  } else if (f.none) {
    rc = REC_INVALID_PARAMETER;
  }
  out->resize(rc == REC_OK ? before + static_cast<size_t>(n) : before);
  return rc;
}
