// The listing's parse callbacks on an event message decoded from the input,
// walked the way the socket library walks one: a section callback may parse
// its section (a nested walk that ends at the section's end) or leave it,
// and then its contents are skipped.  Each value and list item is handed
// over in a buffer of exactly its length, unterminated, so reading past it
// is caught.  The callbacks must never throw, and every entry they make
// keeps its state.
//
// Input, op by op (op byte modulo 6): 0 begin section <len><name>,
// 1 end section, 2 key/value <len><name><len><value>, 3 begin list
// <len><name>, 4 list item <len><value>, 5 end list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipsec/strongswan_api.h"

namespace {

struct Message {
  Message(const uint8_t* d, size_t n) : data(d), size(n) {}
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  int level = 0;
  bool in_list = false;
  std::string list;

  bool take(std::string* out) {
    if (pos >= size) return false;
    const size_t len = data[pos++];
    if (len > size - pos) return false;
    out->assign(reinterpret_cast<const char*>(data + pos), len);
    pos += len;
    return true;
  }
};

int value(Message* m, vici_parse_value_cb_t cb, void* user, const std::string& name, const std::string& v) {
  if (cb == nullptr) return 0;
  std::vector<char> key(name.begin(), name.end());
  key.push_back('\0');
  // Exactly the value's bytes: no terminator for the callback to rely on.
  char* buf = static_cast<char*>(std::malloc(v.size() ? v.size() : 1));
  std::copy(v.begin(), v.end(), buf);
  const int ret = cb(user, reinterpret_cast<vici_res_t*>(m), key.data(), buf, static_cast<int>(v.size()));
  std::free(buf);
  return ret;
}

int parse(vici_res_t* res, vici_parse_section_cb_t section, vici_parse_value_cb_t kv, vici_parse_list_cb_t li,
          void* user) {
  auto* m = reinterpret_cast<Message*>(res);
  const int base = m->level;
  std::string name, v;
  while (m->pos < m->size) {
    const int at = m->level;
    switch (m->data[m->pos++] % 6) {
      case 0: {
        if (!m->take(&name)) return 0;
        ++m->level;
        if (at == base && section != nullptr) {
          std::vector<char> n(name.begin(), name.end());
          n.push_back('\0');
          if (const int ret = section(user, res, n.data()); ret != 0) return ret;
        }
        break;
      }
      case 1:
        if (m->level == 0) return -1;  // unbalanced: the library's parse error
        if (--m->level < base) return 0;
        break;
      case 2:
        if (!m->take(&name) || !m->take(&v)) return 0;
        if (at == base)
          if (const int ret = value(m, kv, user, name, v); ret != 0) return ret;
        break;
      case 3:
        if (!m->take(&m->list)) return 0;
        m->in_list = true;
        break;
      case 4:
        if (!m->take(&v)) return 0;
        if (at == base && m->in_list)
          if (const int ret = value(m, li, user, m->list, v); ret != 0) return ret;
        break;
      case 5:
        m->in_list = false;
        break;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StrongSwan::ViciCalls calls{};
  calls.parse_cb = parse;
  StrongSwan::ViciListing listing;
  listing.calls = &calls;
  Message m(data, size);
  char event[] = "list-sa";
  StrongSwan::LibVici::list_cb(&listing, event, reinterpret_cast<vici_res_t*>(&m));
  for (const auto& e : listing.list) {
    if (e.ike_sa.values.count("state") == 0) std::abort();
    for (const auto& c : e.children)
      if (c.values.count("state") == 0) std::abort();
  }
  if (listing.failed && listing.error.rfind("parsing SA event failed: ", 0) != 0) std::abort();
  return 0;
}
