// The record engine and the typed list reader on arbitrary documents.  Every
// unpack either fails with nothing handed out (NULL and 0, a zero header, a
// zero record) and nothing leaked, or gives records that pack into a
// document that unpacks again; that document, read and written once more,
// comes back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/engine/typedlist.h"
#include "records/engine_fuzz_table.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string take(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

bool is_zero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0) return false;
  return true;
}

// Walks what the reader handed out, so that a list without its empty name, a
// count beyond its array or a broken link shows up under the sanitizers.
volatile size_t g_sink;

void touch(const fz::rec* r) {
  size_t sum = static_cast<size_t>(ent_list_size(r->ents) + ent_list_size(r->pool));
  if (r->note != nullptr) sum += std::strlen(r->note);
  if (r->hex != nullptr) sum += std::strlen(r->hex);
  check((r->n_inner == 0) == (r->inners == nullptr));
  for (int i = 0; i < r->n_inner; i++) sum += std::strlen(r->inners[i].key);
  check((r->n_tags == 0) == (r->tags == nullptr));
  for (int i = 0; i < r->n_tags; i++) sum += std::strlen(r->tags[i].key);
  for (const fz::link* l = r->chain; l != nullptr; l = l->next) sum += std::strlen(l->key);
  check((r->n_pts == 0) == (r->pts == nullptr));
  for (int i = 0; i < r->n_pts; i++) sum += static_cast<size_t>(r->pts[i].x);
  const fz::node* prev = nullptr;
  for (const fz::node* n = r->first; n != nullptr; prev = n, n = n->next) check(n->prev == prev && n->weight != 0);
  check(r->last == prev);
  check((r->certlen == 0) == (r->cert == nullptr));
  if (r->certlen > 0) sum += r->cert[r->certlen - 1];
  g_sink = sum;
}

// Array and linked-list documents: unpack, then pack and unpack until the
// document stops changing, which must take one round.
template <bool List>
void round_trip(const RecDocSpec* spec, const char* text, int len) {
  void* recs = nullptr;
  int n = 0;
  fz::head h{};
  int rc = rec_unpack(spec, text, len, &recs, &n, List ? nullptr : &h);
  if (rc != 0) {
    check(recs == nullptr && n == 0 && is_zero(&h, sizeof(h)));
    return;
  }
  int walked = 0;
  for (const char* r = static_cast<const char*>(recs); r != nullptr && (List || walked < n); walked++) {
    touch(reinterpret_cast<const fz::rec*>(r));
    r = List ? reinterpret_cast<const char*>(reinterpret_cast<const fz::rec*>(r)->next) : r + sizeof(fz::rec);
  }
  check(walked == n);

  std::string docs[3];
  for (std::string& doc : docs) {
    char* out = nullptr;
    int out_len = 0;
    check(rec_pack(spec, &out, &out_len, recs, n, List ? nullptr : &h) == 0);
    doc = take(out, out_len);
    rec_release(spec, recs, n);
    recs = nullptr;
    n = 0;
    h = {};
    check(rec_unpack(spec, doc.data(), static_cast<int>(doc.size()), &recs, &n, List ? nullptr : &h) == 0);
  }
  rec_release(spec, recs, n);
  check(docs[1] == docs[0] && docs[2] == docs[1]);
}

void one_record(const char* text, int len) {
  fz::rec r;
  std::memset(&r, 0x5A, sizeof(r));
  int rc = rec_unpack_one(&fz::kOne, text, len, &r);
  if (rc != 0) {
    check(is_zero(&r, sizeof(r)));
    return;
  }
  touch(&r);
  std::string docs[2];
  for (std::string& doc : docs) {
    char* out = nullptr;
    int out_len = 0;
    check(rec_pack_one(&fz::kOne, &out, &out_len, &r) == 0);
    doc = take(out, out_len);
    rec_release_fields(&fz::kTable, &r);
    check(rec_unpack_one(&fz::kOne, doc.data(), static_cast<int>(doc.size()), &r) == 0);
  }
  rec_release_fields(&fz::kTable, &r);
  check(docs[1] == docs[0]);
}

void typed_list(const char* text, int len) {
  vki8 tipo = 0;
  char* list = nullptr;
  if (desempacota_list(text, len, &tipo, &list) != 0) {
    check(list == nullptr && tipo == 0);
    return;
  }
  char* out = nullptr;
  int out_len = 0;
  check(empacota_list(&out, &out_len, tipo, list) == 0);
  std::string doc = take(out, out_len);
  vki8 tipo2 = 0;
  char* list2 = nullptr;
  check(desempacota_list(doc.data(), static_cast<int>(doc.size()), &tipo2, &list2) == 0);
  check(tipo2 == tipo && ent_list_size(list2) == ent_list_size(list));
  if (list != nullptr) check(std::memcmp(list, list2, static_cast<size_t>(ent_list_size(list))) == 0);
  check(empacota_list(&out, &out_len, tipo2, list2) == 0);
  check(take(out, out_len) == doc);
  rec_free(list);
  rec_free(list2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  int len = static_cast<int>(size);
  typed_list(text, len);
  round_trip<false>(&fz::kArray, text, len);
  round_trip<true>(&fz::kList, text, len);
  one_record(text, len);
  return 0;
}
