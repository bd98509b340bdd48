// The nine cluster, balancing-timer, capture and tag-list unpackers on
// arbitrary bytes, chosen by the first byte ('0' to '8'): a failure hands
// back nothing; records that read are packed, unpacked and packed again,
// and both packs give the same text (the first reading may normalise what
// the input held, the second may not change it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/cluster/cluster.h"
#include "records/cluster/monitoring.h"
#include "support/doc_round_trip.h"

namespace {

// Stops with the line of the broken invariant.
[[noreturn]] void broken(int line) {
  std::fprintf(stderr, "invariant of line %d broken\n", line);
  std::abort();
}
#define CHECK(cond) \
  if (!(cond)) broken(__LINE__)

// Runs `unpack(text, len, &out)` -> rc and `pack(out)` -> text twice; the
// first text comes from the fuzzed input.  `release` frees what a reading
// gave; `empty(out)` says whether it gave nothing.
template <typename Out, typename Unpack, typename Pack, typename Release>
void twice(const char* text, int len, Out init, Unpack unpack, Pack pack, Release release) {
  Out out = init;
  if (unpack(text, len, &out) != 0) {
    release(&out);
    return;
  }
  const std::string first = pack(out);
  release(&out);
  Out again = init;
  CHECK(!(unpack(first.c_str(), static_cast<int>(first.size()), &again) != 0));
  const std::string second = pack(again);
  release(&again);
  CHECK(!(second != first));
}

template <typename T>
struct Array {
  T* recs = reinterpret_cast<T*>(1);
  int n = -1;
};

// An array reader: a failure or no records hands back NULL and 0.
template <typename T, typename Unpack, typename Pack, typename Free>
void array_docs(const char* text, int len, Unpack unpack, Pack pack, Free free_recs) {
  twice(
      text, len, Array<T>{},
      [&](const char* t, int l, Array<T>* a) {
        int rc = unpack(t, l, &a->recs, &a->n);
        CHECK(!((rc != 0 || a->n == 0) && (a->recs != nullptr || a->n != 0)));
        return rc;
      },
      [&](const Array<T>& a) {
        char* buf = nullptr;
        int blen = 0;
        const int rc = pack(&buf, &blen, a.recs, a.n);
        return fuzz_doc::take(rc, buf, blen);
      },
      [&](Array<T>* a) {
        if (a->recs != reinterpret_cast<T*>(1)) free_recs(a->recs, a->n);
      });
}

template <typename T>
void free_array(T* recs, int) {
  std::free(recs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 16)) return 0;
  const char* text = reinterpret_cast<const char*>(data) + 1;
  const int len = static_cast<int>(size - 1);
  auto take = [](int rc, char* buf, int blen) { return fuzz_doc::take(rc, buf, blen); };
  switch (static_cast<unsigned char>(data[0] - '0') % 9) {
    case 0:
      twice(
          text, len, static_cast<char*>(nullptr),
          [](const char* t, int l, char** p) {
            int rc = desempacota_cluster_conf(t, l, p);
            CHECK(!((rc != 0) != (*p == nullptr)));
            return rc;
          },
          [&](char* p) {
            char* buf = nullptr;
            int blen = 0;
            const int rc = empacota_cluster_conf(&buf, &blen, p);
            return take(rc, buf, blen);
          },
          [](char** p) { std::free(*p); });
      break;
    case 1:
      twice(
          text, len, fwpulse_cluster_globals{},
          [](const char* t, int l, fwpulse_cluster_globals* g) { return desempacota_cluster_globals(t, l, g); },
          [&](const fwpulse_cluster_globals& g) {
            CHECK(!(g.n_firewalls < 0 || g.n_firewalls > FWPULSE_MAX_FIREWALLS));
            char* buf = nullptr;
            int blen = 0;
            const int rc = empacota_cluster_globals(&buf, &blen, &g);
            return take(rc, buf, blen);
          },
          [](fwpulse_cluster_globals*) {});
      break;
    case 2:
      array_docs<fwpulse_cluster_specific>(text, len, desempacota_cluster_specific, empacota_cluster_specific,
                                           free_array<fwpulse_cluster_specific>);
      break;
    case 3:
      array_docs<CoopClustStat>(text, len, desempacota_cluster_stat, empacota_cluster_stat, free_array<CoopClustStat>);
      break;
    case 4:
      array_docs<HeartInterfaceHD>(text, len, desempacota_heart_interface, empacota_heart_interface,
                                   libera_heart_interface);
      break;
    case 5:
      twice(
          text, len, nat_bal_reg{},
          [](const char* t, int l, nat_bal_reg* r) { return desempacota_monitoring(t, l, r); },
          [&](const nat_bal_reg& r) {
            char* buf = nullptr;
            int blen = 0;
            const int rc = empacota_monitoring(&buf, &blen, &r);
            return take(rc, buf, blen);
          },
          [](nat_bal_reg*) {});
      break;
    case 6:
      twice(
          text, len, fwadming_sniffer_info{},
          [](const char* t, int l, fwadming_sniffer_info* r) { return desempacota_snif_info(t, l, r); },
          [&](const fwadming_sniffer_info& r) {
            char* buf = nullptr;
            int blen = 0;
            const int rc = empacota_snif_info(&buf, &blen, &r);
            return take(rc, buf, blen);
          },
          [](fwadming_sniffer_info*) {});
      break;
    case 7:
      twice(
          text, len, vku32{0}, [](const char* t, int l, vku32* id) { return desempacota_snif_id(t, l, id); },
          [&](vku32 id) {
            char* buf = nullptr;
            int blen = 0;
            const int rc = empacota_snif_id(&buf, &blen, id);
            return take(rc, buf, blen);
          },
          [](vku32*) {});
      break;
    default:
      twice(
          text, len, static_cast<int*>(nullptr),
          [](const char* t, int l, int** tags) {
            int rc = unpack_exceptions(t, l, tags);
            CHECK(!(rc != 0 && *tags != nullptr));
            return rc;
          },
          [&](int* tags) {
            // A list whose first tag reads as -1 packs as the empty list, and
            // the empty list reads back as no array: both pack the same way.
            static const int kEmpty[] = {-1};
            char* buf = nullptr;
            int blen = 0;
            const int rc = pack_exceptions(&buf, &blen, tags != nullptr ? tags : kEmpty);
            return take(rc, buf, blen);
          },
          [](int** tags) { std::free(*tags); });
      break;
  }
  return 0;
}
