// The IDS rules resolved for the IDS engine: addresses instead of entity
// names and copies of the built-in filters instead of filter ids.
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "modules/bpf/clfwbpf.h"
#include "modules/bpf/clfwbpf_snort.h"
#include "modules/bpf/clfwbpf_util.h"
#include "records/engine/recmem.h"
#include "records/libera.h"

namespace {

// The IDS engine's codes for an expansion: -2 memory, -3 no host or network,
// -4 no such entity.
int easy_code(int c) {
  // Several expander codes share one answer, and the side's base is taken off afterwards: -2 from
  // the expander becomes -4 here, then -14 for sources or -24 for destinations.
  switch (c) {
    case -1:
      return -2;
    case -2:
    case -3:
      return -4;
    case -4:
    case CLFWBPF_NOT_ADDRESS:
      return -3;
    default:
      return -1;
  }
}

// A new array holding `v` (none when empty); false for no memory.
bool own_nets(const std::vector<clfwbpf_net>& v, clfwbpf_net** out, vki32* n) {
  *n = static_cast<vki32>(v.size());
  if (v.empty()) return true;
  *out = static_cast<clfwbpf_net*>(rec_calloc(v.size(), sizeof(clfwbpf_net)));
  if (*out == nullptr) return false;
  std::memcpy(*out, v.data(), v.size() * sizeof(clfwbpf_net));
  return true;
}

// The names are expanded into a temporary vector first, so the array is allocated once at its
// final size. A failed allocation gives -12 for sources and -22 for destinations, the same as an
// expansion that ran out of memory.
int resolve_side(const char* names, const ClfwbpfEntities& ents, clfwbpf_net** out, vki32* n, int base) {
  std::vector<clfwbpf_net> v;
  if (const int c = clfwbpf_expand_nets(names, ents.ents, ents.n, &v, true); c != 0) return easy_code(c) - base;
  return own_nets(v, out, n) ? 0 : -2 - base;
}

// The built-in filters by id, the first of each id.
using FilterIndex = std::unordered_map<vku32, const clfwbpf_ids_filter*>;

int copy_filter(const clfwbpf_ids_filter& from, clfwbpf_ids_filter* to) {
  *to = from;
  // The assignment above also copied the pointer to the built-in filter's operations, which
  // BuiltIn releases when the conversion ends. It is cleared so that the copy never shares them.
  to->ops = nullptr;
  if (from.ops == nullptr || from.n_ops <= 0) return 0;
  to->ops = static_cast<clfwbpf_ids_filter_op*>(rec_calloc(static_cast<size_t>(from.n_ops), sizeof *to->ops));
  if (to->ops == nullptr) return -42;
  std::memcpy(to->ops, from.ops, static_cast<size_t>(from.n_ops) * sizeof *to->ops);
  return 0;
}

// The filters of the rule's ids, in its order: 0, or 1 when an id is not built in.
int resolve_filters(const clfwbpf_ids_rule& r, const FilterIndex& index, clfwbpf_easy_ids_rule* e, int* missing) {
  e->flt = static_cast<clfwbpf_ids_filter*>(rec_calloc(static_cast<size_t>(r.n_filters), sizeof(clfwbpf_ids_filter)));
  if (e->flt == nullptr) return -41;
  for (int i = 0; i < r.n_filters; ++i) {
    const auto it = index.find(r.filters[i]);
    // An unknown id only sets the flag shared by the whole conversion; the return value stays 0
    // and the rule is kept, even if none of its ids is found.
    if (it == index.end()) {
      *missing = 1;
      continue;
    }
    if (const int c = copy_filter(*it->second, &e->flt[e->n_flt]); c != 0) return c;
    // Counted only once copied, so clfwbpf_free_easy_ids visits complete filters alone. Ids 5, 9,
    // 7 with 9 unknown end as two adjacent filters and n_flt 2, in an array with room for three.
    ++e->n_flt;
  }
  return 0;
}

bool has_names(const char* names) { return names != nullptr && names[0] != '\0'; }

int resolve_rule(const clfwbpf_ids_rule& r, int number, const ClfwbpfEntities& ents, const FilterIndex& index,
                 clfwbpf_easy_ids_rule* e, int* missing) {
  e->n_refs = 1;
  e->n_rule = number;
  e->accept = r.accept;
  e->block_timeout = r.block_timeout;
  if (const int c = resolve_side(r.src_ents, ents, &e->src, &e->n_src, 10); c != 0) return c;
  if (const int c = resolve_side(r.dst_ents, ents, &e->dst, &e->n_dst, 20); c != 0) return c;
  return resolve_filters(r, index, e, missing);
}

// Releases the loaded built-in filters on every way out of the conversion, early returns included.
struct BuiltIn {
  clfwbpf_ids_filter* f = nullptr;
  int n = 0;
  ~BuiltIn() { libera_ids_filters(&f, &n); }
};

}  // namespace

void clfwbpf_free_easy_ids(clfwbpf_easy_ids_rule** head) {
  if (head == nullptr) return;
  while (clfwbpf_easy_ids_rule* e = *head) {
    *head = e->next;
    for (int i = 0; e->flt != nullptr && i < e->n_flt; ++i) rec_free(e->flt[i].ops);
    rec_free(e->flt);
    rec_free(e->src);
    rec_free(e->dst);
    rec_free(e->srv);
    rec_free(e);
  }
}

int clfwbpf_ids2easy_ids(clfwbpf_easy_ids_rule** p_easy, const clfwbpf_ids_rule* rules) {
  if (p_easy == nullptr) return -1;
  *p_easy = nullptr;
  if (rules == nullptr) return 0;
  ClfwbpfEntities ents;
  if (!ents.load()) return -1;
  BuiltIn built_in;
  if (clfwbpf_load_ids_filters(&built_in.f, &built_in.n) != 0) return -1201;
  FilterIndex index;
  try {
    index.reserve(static_cast<size_t>(built_in.n));
    // emplace leaves an existing key alone, which is what keeps the first filter of a repeated id.
    // The index points into the loaded array, so it is usable only while built_in lives.
    for (int i = 0; i < built_in.n; ++i) index.emplace(built_in.f[i].id, &built_in.f[i]);
  } catch (const std::bad_alloc&) {
    return -5;
  }
  clfwbpf_easy_ids_rule* head = nullptr;
  clfwbpf_easy_ids_rule** tail = &head;
  int missing = 0, number = 0;
  for (const clfwbpf_ids_rule* r = rules; r != nullptr; r = r->next) {
    // Counted before the skip below, so n_rule matches the source list: if rule 1 is disabled, the
    // first resolved rule carries number 2.
    ++number;
    if (!r->enabled || !has_names(r->src_ents) || !has_names(r->dst_ents) || r->n_filters <= 0 || r->filters == nullptr)
      continue;
    auto* e = static_cast<clfwbpf_easy_ids_rule*>(rec_calloc(1, sizeof(clfwbpf_easy_ids_rule)));
    if (e == nullptr) {
      clfwbpf_free_easy_ids(&head);
      return -5;
    }
    *tail = e;
    // The rule joins the list before it is resolved, so a failure part-way frees it together with
    // the finished ones.
    tail = &e->next;
    if (const int c = resolve_rule(*r, number, ents, index, e, &missing); c != 0) {
      clfwbpf_free_easy_ids(&head);
      return c;
    }
  }
  *p_easy = head;
  return missing;
}
