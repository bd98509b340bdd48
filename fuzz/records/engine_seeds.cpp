// Writes the seed corpus of the engine fuzz target: for each row kind and
// option, a document packed from a record that uses it, in the array, list
// and one-record documents.  Run once after the table changes:
//   build/asan/fuzz/engine_fuzz_seeds fuzz/corpus/engine
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "records/engine_fuzz_table.h"

namespace {

using fz::rec;

// Builds zeroed records, lets one feature function fill the first, packs them to text and writes
// each text as a file in the directory named on the command line. main() pairs file names with
// feature functions, and seed() does the building, packing and release for each document. Whatever
// a feature function hangs on a record comes from alloc, rec_strdup or ent_list_alloc, because
// rec_release gets the records at the end of seed(). base() runs before the feature, so a feature
// may overwrite what it set.
template <typename T>
T* alloc(size_t n = 1) {
  return static_cast<T*>(rec_calloc(n, sizeof(T)));
}

// Each name is copied with its terminator, so {"lan", "dmz"} asks for and fills 8 bytes: "lan",
// NUL, "dmz", NUL.
char* list_of(std::initializer_list<const char*> names) {
  std::string bytes;
  for (const char* n : names) bytes.append(n, std::strlen(n) + 1);
  char* list = ent_list_alloc(bytes.size());
  std::memcpy(list, bytes.data(), bytes.size());
  return list;
}

// The elements every document needs.
void base(rec* r, const char* name) {
  std::strcpy(r->name, name);
  r->i32 = 1;
  // main() looks for this value as <flow>2</flow> in the packed text, so change both together.
  r->flow = 2;
}

void numbers(rec* r) {
  r->id = 4000000000u;
  r->i8 = -128;
  r->u8 = 200;
  r->i16 = -32768;
  r->u16 = 65535;
  r->i32 = -2147483647;
  r->u32 = 4294967295u;
  r->i64 = -9000000000000000000LL;
  r->u64 = 18000000000000000000ULL;
  r->f32 = 1.5f;
  r->f64 = -2.25e10;
  r->m = fz::mode::automatic;
  r->up = 1000;
  // main() looks for <down>10</down>; with another value here its replacement would silently
  // change nothing.
  r->down = 10;
  std::strcpy(r->lang, "pt");
}

void texts(rec* r) {
  // The lone byte 0xE9 is a Latin-1 letter, not valid UTF-8, and the characters after it need care
  // in XML. The space also ends the hex escape.
  std::strcpy(r->name, "caf\xE9 <&>\"'");
  r->note = rec_strdup("owned text\twith tab");
  std::memcpy(r->grp_b, "grupo_b8", 8);  // the whole width, unterminated
  r->grp_a = 77;
  r->lvl = fz::mode::off;
  r->lvl2 = fz::level_high;
}

void block(rec* r) {
  // The cast keeps the low byte: index 12 gives 240, and index 13 would wrap from 260 to 4.
  for (size_t i = 0; i < sizeof(r->grid); i++) r->grid[i] = static_cast<vku8>(i * 20);
}

void lists(rec* r) {
  r->ents = list_of({"lan", "dmz"});
  r->pool = list_of({"pool-a"});
}

void bytes(rec* r) {
  r->certlen = 5;
  r->cert = alloc<vku8>(5);
  // The third byte is zero, so the data is copied by length, not as a string, and certlen must
  // agree with it.
  std::memcpy(r->cert, "\x01\x02\x00\xFF\x7F", 5);
  std::strcpy(r->cert_file, "ca.pem");
}

void embedded(rec* r) {
  r->n_inner = 3;
  r->inners = alloc<fz::inner>(3);
  std::strcpy(r->inners[0].key, "k0");
  r->inners[0].val = -5;
  std::strcpy(r->inners[2].key, "k2");  // the nameless middle one is left out
  r->n_tags = 2;
  r->tags = alloc<fz::inner>(2);
  // tags[0] stays zeroed, so here the nameless entry comes first.
  std::strcpy(r->tags[1].key, "t1");
  r->tags[1].val = 8;
  fz::link* prev = nullptr;
  // Appends at the tail: "c1" becomes the head because prev is still null, and "c2" hangs from its
  // next. The last next stays null from the zeroed allocation.
  for (const char* key : {"c1", "c2"}) {
    auto* l = alloc<fz::link>();
    std::strcpy(l->key, key);
    (prev == nullptr ? r->chain : prev->next) = l;
    prev = l;
  }
}

void subrecord(rec* r) {
  r->extra = alloc<fz::sub>();
  std::strcpy(r->extra->label, "sub");
  r->extra->bits = 12;
  r->extra->note = rec_strdup("note of sub");
}

void repeat_array(rec* r) {
  r->n_pts = 2;
  r->pts = alloc<fz::point>(2);
  r->pts[0] = {1, -2, "a"};
  r->pts[1] = {3, 4, ""};
  std::strcpy(r->pts_label, "pts");
}

void repeat_fixed(rec* r) {
  std::strcpy(r->codes[0].text, "BR");
  std::strcpy(r->codes[1].text, "PT");
}

void repeat_list(rec* r) {
  fz::node* prev = nullptr;
  for (const char* tag : {"n1", "n2", "n3"}) {
    auto* n = alloc<fz::node>();
    std::strcpy(n->tag, tag);
    // Length plus one, so each of these two-letter tags weighs 3.
    n->weight = static_cast<vku16>(std::strlen(tag) + 1);
    n->prev = prev;
    (prev == nullptr ? r->first : prev->next) = n;
    // last moves with every node, so the loop ends with first at "n1" and last at "n3", the back
    // links already set.
    r->last = prev = n;
  }
}

void variant_one(rec* r) {
  r->vflags = 0x11;
  r->u.one.a = -9;
  std::strcpy(r->u.one.b, "one");
}

void variant_two(rec* r) {
  r->vflags = 2;
  r->u.two.s = rec_strdup("two");
  r->u.two.n = 300;
}

void variant_kind(rec* r) {
  // vflags stays zero here, unlike in the other two variant functions.
  r->kind = 7;
  r->u.big = 18000000000000000001ULL;
}

void custom(rec* r) { r->hex = rec_strdup("hex \xE9!"); }

// Order matters: texts replaces the name set by base(). Only one variant function is listed, since
// all three write to the same u.
void everything(rec* r) {
  for (auto f : {numbers, texts, block, lists, bytes, embedded, subrecord, repeat_array, repeat_fixed, repeat_list,
                 variant_two, custom})
    f(r);
}

std::string pack(const RecDocSpec* spec, rec* recs, int n, bool list) {
  fz::head h{42, 0};
  // Stopping one short leaves the last record's next null, which ends the list.
  if (list)
    for (int i = 0; i + 1 < n; i++) recs[i].next = &recs[i + 1];
  char* text = nullptr;
  int len = 0;
  int rc = spec == &fz::kOne ? rec_pack_one(spec, &text, &len, recs)
                             : rec_pack(spec, &text, &len, recs, n, list ? nullptr : &h);
  if (rc != 0) std::fprintf(stderr, "pack failed: %d\n", rc);
  std::string s(text != nullptr ? text : "", static_cast<size_t>(len));
  RecDoc::_xmlFree(text);
  // The links point inside the caller's own array, so they are cut before seed() releases that
  // array by count.
  for (int i = 0; i < n; i++) recs[i].next = nullptr;
  return s;
}

// Two records: the feature on the first, a plain second one (nameless in the
// array document, so the write filter leaves it out).
std::string seed(const RecDocSpec* spec, const std::function<void(rec*)>& feature) {
  // Two records are allocated even for the one-record document, which packs only the first.
  rec* r = alloc<rec>(2);
  base(&r[0], "first");
  feature(&r[0]);
  base(&r[1], spec == &fz::kArray ? "" : "second");
  bool list = spec == &fz::kList;
  std::string doc = pack(spec, r, spec == &fz::kOne ? 1 : 2, list);
  // The records are one array of two however they were packed, so the array spec releases them in
  // every case.
  rec_release(&fz::kArray, r, 2);
  return doc;
}

// Changes only the first match, and returns the document as it was when there is none.
std::string replaced(std::string doc, const std::string& from, const std::string& to) {
  size_t at = doc.find(from);
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::pair<const char*, void (*)(rec*)> features[] = {
      {"numbers", numbers},
      {"texts_attributes", texts},
      {"block", block},
      {"entlists", lists},
      {"bytes_when", bytes},
      {"embed", embedded},
      {"subrec", subrecord},
      {"repeat_array", repeat_array},
      {"repeat_fixed", repeat_fixed},
      {"repeat_list", repeat_list},
      {"variant_mask", variant_one},
      {"variant_str", variant_two},
      {"variant_otherwise", variant_kind},
      {"custom", custom},
      {"everything", everything},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, f] : features) out.emplace_back(std::string("array_") + name, seed(&fz::kArray, f));
  out.emplace_back("list_everything", seed(&fz::kList, everything));
  out.emplace_back("one_everything", seed(&fz::kOne, everything));
  out.emplace_back("one_empty", seed(&fz::kOne, [](rec*) {}));
  // An older document: the flow number only under its former name, and no
  // `down`, which takes the value of `up`.
  std::string plain = seed(&fz::kArray, numbers);
  // The inner call drops the first flow element, and the outer one then turns down from 10 to 0
  // while up stays 1000.
  out.emplace_back("array_alt_default_from",
                   replaced(replaced(plain, "<flow>2</flow>", ""), "<down>10</down>", "<down>0</down>"));
  // More geographic codes than the fixed array holds.
  std::string codes;
  // Six codes take the place of the single BR element, ahead of the PT that repeat_fixed also set.
  for (const char* c : {"AA", "BB", "CC", "DD", "EE", "FF"}) codes += std::string("<code>") + c + "</code>";
  out.emplace_back("array_fixed_overflow", replaced(seed(&fz::kArray, repeat_fixed), "<code>BR</code>", codes));
  for (const auto& [name, doc] : out) {
    std::ofstream f(std::string(argv[1]) + "/" + name, std::ios::binary);
    f << doc;
    if (!f) return 1;
  }
  return 0;
}
