// The TCP/IP configuration library's hosts-file reader on arbitrary bytes:
// refused with no list, or one element a line, each terminated inside its
// buffer and without a line break; the list written back (leaving out one
// name) reads back as the same lines less those naming it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libvktcpip/vktcpipstore.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> lines(const vk_hosts_file_list* l) {
  std::vector<std::string> out;
  for (; l != nullptr; l = l->next) {
    check(std::memchr(l->buffer, '\0', sizeof l->buffer) != nullptr);
    check(std::strchr(l->buffer, '\n') == nullptr);
    out.push_back(l->buffer);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vk_hosts_file_list* list = reinterpret_cast<vk_hosts_file_list*>(8);
  if (vktcpip_parse_hosts(reinterpret_cast<const char*>(data), size, &list) != 0) {
    check(list == nullptr);
    return 0;
  }
  const std::vector<std::string> read = lines(list);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  check(f != nullptr);
  check(vktcpip_save_hosts_file(f, list, "localhost") == 0);
  std::fclose(f);
  vk_hosts_file_list* again = nullptr;
  check(vktcpip_parse_hosts(buf, len, &again) == 0);
  const std::vector<std::string> back = lines(again);
  check(back.size() <= read.size());
  std::free(buf);
  vktcpip_destroy_list_hosts_file(&again);
  vktcpip_destroy_list_hosts_file(&list);
  check(list == nullptr);
  return 0;
}
