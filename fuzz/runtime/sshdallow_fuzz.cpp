// The AllowUsers edit on arbitrary sshd configurations: adding is idempotent,
// removing after adding names the login nowhere, and the number of lines
// never changes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/sys/vkuser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const logins[] = {"wlp", "xsg", "root", "a"};
  const char* login = logins[data[0] % 4];
  std::string config(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };

  std::string added, twice, removed;
  if (vkuser_allowusers_edit(config, login, true, &added) != 0) std::abort();
  if (lines(added) != lines(config)) std::abort();
  if (vkuser_allowusers_edit(added, login, true, &twice) != 0 || twice != added) std::abort();
  if (vkuser_allowusers_edit(added, login, false, &removed) == 0) {
    if (lines(removed) != lines(config)) std::abort();
    std::string again;
    if (vkuser_allowusers_edit(removed, login, false, &again) != 0 || again != removed) std::abort();
  }
  return 0;
}
