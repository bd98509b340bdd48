// The query result document: the query document whose closing root tag
// gives way to one line of `scanlogRes` holding the records.  A result can
// hold many thousands of records, so its text is appended in one buffer that
// grows geometrically rather than built as a tree; the elements come from
// the same tables the reader reads.
#include <arpa/inet.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "records/engine/recmember.h"
#include "records/system/fwlogquery_doc.h"
#include "runtime/xml/xmltext.h"

namespace {

// A text buffer on the C heap that checks its room on every write and
// doubles when it runs out; a failed growth sticks, and the text is then
// dropped.
class Appender {
 public:
  Appender(const char* start, size_t len, size_t reserve) {
    cap_ = len + 1;
    if (reserve > SIZE_MAX - cap_) reserve = 0;
    cap_ += reserve;
    buf_ = static_cast<char*>(std::malloc(cap_));
    if (buf_ == nullptr) return;
    std::memcpy(buf_, start, len);
    len_ = len;
  }
  ~Appender() { std::free(buf_); }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  bool ok() const { return buf_ != nullptr; }
  void put(const char* s, size_t n) {
    if (buf_ == nullptr) return;
    if (n >= cap_ - len_ && !grow(n)) return;
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put(const std::string& s) { put(s.data(), s.size()); }
  // The terminated text, handed over with its length counting the
  // terminator; NULL when memory ran out or the text outgrew an int.
  char* take(int* len) {
    if (buf_ == nullptr || len_ >= static_cast<size_t>(INT_MAX)) return nullptr;
    buf_[len_] = '\0';
    *len = static_cast<int>(len_ + 1);
    char* out = buf_;
    buf_ = nullptr;
    return out;
  }

 private:
  bool grow(size_t n) {
    size_t need = len_ + n + 1;
    size_t cap = cap_;
    while (cap < need) {
      if (cap > SIZE_MAX / 2) return fail();
      cap *= 2;
    }
    char* bigger = static_cast<char*>(std::realloc(buf_, cap));
    if (bigger == nullptr) return fail();
    buf_ = bigger;
    cap_ = cap;
    return true;
  }
  bool fail() {
    std::free(buf_);
    buf_ = nullptr;
    return false;
  }

  char* buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

void open_tag(Appender* out, const char* name) {
  out->put("<", 1);
  out->put(name);
  out->put(">", 1);
}
void close_tag(Appender* out, const char* name) {
  out->put("</", 2);
  out->put(name);
  out->put(">", 1);
}

// Numbers as the signed decimal of the field's value; a 32-bit unsigned
// field (an address word, a rule number) as the signed 32-bit value of its
// bits, which reads back to the same bits.
void put_number(Appender* out, const RecField& f, const void* rec) {
  vki64 v = rec_detail::load_int(rec, f.off, f.kind);
  if (f.kind == RK_U32) v = static_cast<vki32>(static_cast<vku32>(v));
  char num[24];
  auto res = std::to_chars(num, num + sizeof num, v);
  out->put(num, static_cast<size_t>(res.ptr - num));
  if (f.name == kLogEndTime || f.name == kLog6EndTime) out->put(" ", 1);
}

// A text up to its terminator or its field's end, converted and escaped as
// every inserted text is, standing as raw UTF-8 in the line.
void put_text(Appender* out, const RecField& f, const void* rec) {
  char field[1024];
  size_t n = strnlen(rec_detail::at(rec, f.off), f.size - 1);
  if (n >= sizeof field) n = sizeof field - 1;
  std::memcpy(field, rec_detail::at(rec, f.off), n);
  field[n] = '\0';
  std::string s;
  vkxml::latin1_to_stored(field, true, SIZE_MAX, &s);
  out->put(s);
}

void put_value(Appender* out, const RecField& f, const void* rec) {
  switch (f.kind) {
    case RK_TEXT:
      put_text(out, f, rec);
      return;
    case RK_BLOCK: {
      char* b64 = nullptr;
      if (parserXML::base64_encode(reinterpret_cast<const unsigned char*>(rec_detail::at(rec, f.off)), f.size, &b64) ==
          0)
        out->put(b64 != nullptr ? b64 : "");
      std::free(b64);
      return;
    }
    case RK_IPV6: {
      char text[INET6_ADDRSTRLEN] = "::";
      inet_ntop(AF_INET6, rec_detail::at(rec, f.off), text, sizeof text);
      out->put(text);
      return;
    }
    default:
      put_number(out, f, rec);
  }
}

// The record's rows in table order; a row "g/e" stands inside element g,
// opened by the first row of its run.
void put_rows(Appender* out, const RecTable* rows, const void* rec, std::string* group) {
  for (size_t i = 0; i < rows->n; i++) {
    const RecField& f = rows->fields[i];
    if (f.flags & RF_NO_WRITE) continue;
    if (f.kind == RK_VARIANT) {
      if (const RecTable* chosen = rec_detail::pick_case(f.ext.variant, rec)) put_rows(out, chosen, rec, group);
      continue;
    }
    const char* slash = std::strchr(f.name, '/');
    std::string g = slash != nullptr ? std::string(f.name, static_cast<size_t>(slash - f.name)) : std::string();
    if (g != *group) {
      if (!group->empty()) close_tag(out, group->c_str());
      if (!g.empty()) open_tag(out, g.c_str());
      *group = g;
    }
    const char* leaf = slash != nullptr ? slash + 1 : f.name;
    open_tag(out, leaf);
    put_value(out, f, rec);
    close_tag(out, leaf);
  }
}

void put_record(Appender* out, const RecTable* rows, const fwlogquery_resdata* rec) {
  out->put("<scanlog_res>");
  std::string group;
  put_rows(out, rows, rec, &group);
  if (!group.empty()) close_tag(out, group.c_str());
  out->put("</scanlog_res>");
}

constexpr char kRootEnd[] = "</data>\n";
constexpr size_t kRootEndLen = sizeof kRootEnd - 1;
// Room reserved per record before the first growth: most records fit.
constexpr size_t kPerRecord = 1000;
constexpr size_t kMostReserved = size_t{64} << 20;

}  // namespace

int empacota_fwlogquery_res(char** text, int* len, const fwlogquery_ctx* ctx, int msg_size, int mod_size,
                            const fwlogquery_resdata* res) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (ctx == nullptr) return res != nullptr ? REC_INVALID_PARAMETER : REC_OK;
  if (ctx->how_many > 0 && res == nullptr) return REC_INVALID_PARAMETER;
  char* query = nullptr;
  int qlen = 0;
  int rc = fwlogquery_pack_query(&query, &qlen, ctx, msg_size, mod_size);
  if (rc != REC_OK || ctx->how_many < 1) {
    *text = query;
    *len = qlen;
    return rc;
  }
  std::unique_ptr<char, decltype(&RecDoc::_xmlFree)> hold(query, RecDoc::_xmlFree);
  size_t body = static_cast<size_t>(qlen);
  if (body < kRootEndLen || std::memcmp(query + body - kRootEndLen, kRootEnd, kRootEndLen) != 0) return REC_PARSE_ERROR;
  size_t n = static_cast<size_t>(ctx->how_many);
  size_t reserve = n < kMostReserved / kPerRecord ? n * kPerRecord : kMostReserved;
  Appender out(query, body - kRootEndLen, reserve);
  const RecTable* rows = fwlogquery_res_rows(ctx->type);
  out.put("<scanlogRes><n_scanlog_res>");
  out.put(std::to_string(ctx->how_many));
  out.put("</n_scanlog_res>");
  for (size_t i = 0; rows != nullptr && i < n && out.ok(); i++) put_record(&out, rows, &res[i]);
  out.put("</scanlogRes></data>");
  char* result = out.take(len);
  if (result == nullptr) return REC_OUT_OF_MEMORY;
  *text = result;
  return REC_OK;
}

int desempacota_fwlogquery_res(const char* text, int len, fwlogquery_ctx* ctx, int msg_size, int mod_size,
                               fwlogquery_resdata** res) {
  if (res == nullptr) return REC_INVALID_PARAMETER;
  *res = nullptr;
  bool empty = false;
  int rc = fwlogquery_query_args(text, len, ctx, &msg_size, &mod_size, &empty);
  if (rc != REC_OK || empty) return rc;
  bool has_records = false;
  {
    RecDoc doc(text, len, &rc);
    if (rc != REC_OK) return rc;
    if ((rc = fwlogquery_read_query(&doc, ctx, &msg_size, &mod_size)) != REC_OK) return rc;
    has_records = doc.tagExist("/data/scanlogRes");
  }
  return has_records ? fwlogquery_read_records(text, len, ctx, res) : REC_OK;
}
