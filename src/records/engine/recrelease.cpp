// Release driven by the tables: what a record owns is exactly what its rows
// say it reads, so one walk over the rows frees any record the engine built
// (and any record built by hand to the same shape).
#include <cstdint>
#include <cstring>

#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/engine/recmember.h"

using namespace rec_detail;

namespace {

void free_member(void* rec, size_t off) {
  rec_free(load<void*>(rec, off));
  store<void*>(rec, off, nullptr);
}

void clear_count(void* rec, size_t off, RecKind kind) {
  if (off != kRecNoOff) store_int(rec, off, kind, 0);
}

void release_embed(void* rec, const RecField& f) {
  const RecEmbedSpec* spec = f.ext.embed;
  if (spec->policy == RE_ONE_BY_VALUE) {
    rec_release_fields(spec->doc->rows, at(rec, f.off));
    return;
  }
  void* list = load<void*>(rec, f.off);
  int count = 0;
  if (spec->policy == RE_COUNT_FROM_DOC || spec->policy == RE_COUNT_MUST_MATCH) {
    vki64 n = load_int(rec, spec->count_off, spec->count_kind);
    count = n > 0 && n <= INT32_MAX ? static_cast<int>(n) : 0;
  }
  rec_release(spec->doc, list, count);
  store<void*>(rec, f.off, nullptr);
  if (spec->policy != RE_NO_COUNT) clear_count(rec, spec->count_off, spec->count_kind);
}

void release_repeat(void* rec, const RecField& f) {
  const RecRepeatSpec* spec = f.ext.repeat;
  const RecTable* et = spec->elem;
  switch (spec->store) {
    case RS_ARRAY: {
      char* array = load<char*>(rec, f.off);
      vki64 n = array != nullptr ? load_int(rec, spec->count_off, spec->count_kind) : 0;
      for (vki64 i = 0; i < n; i++) rec_release_fields(et, array + static_cast<size_t>(i) * et->rec_size);
      free_member(rec, f.off);
      break;
    }
    case RS_FIXED:
      if (spec->columns) break;  // entries of the record's own arrays hold nothing owned
      for (size_t i = 0; i < spec->max; i++) rec_release_fields(et, at(rec, f.off + i * et->rec_size));
      break;
    case RS_LIST: {
      // Walked in a loop, so a list of any length is released without deep
      // recursion; each node's link is read before the node goes.
      void* node = load<void*>(rec, f.off);
      while (node != nullptr) {
        void* next = load<void*>(node, spec->next_off);
        rec_release_fields(et, node);
        rec_free(node);
        node = next;
      }
      store<void*>(rec, f.off, nullptr);
      if (spec->last_off != kRecNoOff) store<void*>(rec, spec->last_off, nullptr);
      break;
    }
  }
  clear_count(rec, spec->count_off, spec->count_kind);
}

void release_row(void* rec, const RecField& f) {
  switch (f.kind) {
    case RK_STR:
      free_member(rec, f.off);
      clear_count(rec, f.len_off, f.len_kind);
      break;
    case RK_ENTLIST:
    case RK_BLOCK_PTR:
      free_member(rec, f.off);
      break;
    case RK_PRIV: {
      // The destructor goes with the part it released, so a second release
      // of the record calls nothing.
      void* priv = load<void*>(rec, f.off);
      auto dtor = load<void (*)(void*)>(rec, f.dtor_off);
      store<void*>(rec, f.off, nullptr);
      store<void (*)(void*)>(rec, f.dtor_off, nullptr);
      if (dtor != nullptr && priv != nullptr) dtor(priv);
      break;
    }
    case RK_BYTES:
      free_member(rec, f.off);
      // A table's sizes are counts of other rows, which clear them.
      if (f.ext.bytes->len_name != nullptr) store_int(rec, f.ext.bytes->len_off, f.ext.bytes->len_kind, 0);
      break;
    case RK_EMBED:
      release_embed(rec, f);
      break;
    case RK_REPEAT:
      release_repeat(rec, f);
      break;
    case RK_SUBREC: {
      void* sub = load<void*>(rec, f.off);
      rec_release_fields(f.ext.sub, sub);
      free_member(rec, f.off);
      break;
    }
    case RK_INLINE:
      rec_release_fields(f.ext.sub, at(rec, f.off));
      break;
    case RK_VARIANT:
      if (const RecTable* rows = pick_case(f.ext.variant, rec)) rec_release_fields(rows, rec);
      break;
    case RK_CUSTOM:
      if (f.ext.custom->release != nullptr) f.ext.custom->release(rec);
      break;
    default:
      break;  // numbers, texts and blocks live inside the record
  }
}

}  // namespace

void rec_release_fields(const RecTable* rows, void* rec) {
  if (rows == nullptr || rec == nullptr) return;
  for (size_t i = 0; i < rows->n; i++) release_row(rec, rows->fields[i]);
}

void rec_release(const RecDocSpec* s, void* recs, int count) {
  if (recs == nullptr) return;
  if (s->link_off != kRecNoLink) {
    while (recs != nullptr) {
      void* next = load<void*>(recs, s->link_off);
      rec_release_fields(s->rows, recs);
      rec_free(recs);
      recs = next;
    }
    return;
  }
  for (int i = 0; i < count; i++) rec_release_fields(s->rows, at(recs, static_cast<size_t>(i) * s->rows->rec_size));
  rec_free(recs);
}
