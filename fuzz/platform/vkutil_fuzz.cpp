// The KEY=value reader of the interface files on arbitrary bytes: a refused
// text gives no list; an accepted one writes back a text that reads as the
// same entries and writes back the same again; and a value set from the
// input's first line reads back unchanged beside the other entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "libvktcpip/vkutilparse.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries(const vkutil_list& l) {
  Entries out;
  for (const vkutil_tag* t = l.first; t != nullptr; t = t->next) {
    if ((t->key == nullptr) != (t->value == nullptr) || (t->key == nullptr && t->line == nullptr)) std::abort();
    if (t->key != nullptr) out.emplace_back(t->key, t->value);
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  vkutil_list list{reinterpret_cast<vkutil_tag*>(8), nullptr};
  if (vkutil_parse_text(text, size, &list) != 0) {
    check(list.first == nullptr && list.last == nullptr);
    return 0;
  }
  const Entries first = entries(list);
  const std::string saved = vkutil_format(&list);

  vkutil_list again{};
  check(vkutil_parse_text(saved.data(), saved.size(), &again) == 0);
  check(entries(again) == first);
  check(vkutil_format(&again) == saved);
  vkutil_free_list(&again);

  std::string value(text, size);
  value = value.substr(0, value.find_first_of(std::string("\r\n\0", 3)));
  check(vkutil_modify_tag(&list, "FUZZ_VALUE", value.c_str()) == 0);
  const std::string changed = vkutil_format(&list);
  check(vkutil_parse_text(changed.data(), changed.size(), &again) == 0);
  const char* back = vkutil_get_tag(&again, "FUZZ_VALUE");
  check(back != nullptr && value == back);
  Entries others = entries(again);
  std::erase_if(others, [](const auto& e) { return e.first == "FUZZ_VALUE"; });
  Entries expected = first;
  std::erase_if(expected, [](const auto& e) { return e.first == "FUZZ_VALUE"; });
  check(others == expected);
  vkutil_free_list(&again);
  vkutil_free_list(&list);
  return 0;
}
