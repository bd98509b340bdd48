// Language files of the message catalogue: arbitrary bytes as the one file
// of the current language.  Every failure must come out as a member of the
// exception family, and every stored text must respect the length limit.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/errors/vkexception.h"
#include "runtime/errors/vklanguage.h"

namespace {

// A sandbox root of this process, removed at exit.  A plain array, so it is
// still there when the exit handler runs.
char g_root[] = "/tmp/vkfuzz-lang.XXXXXX";

const char* fuzz_root() {
  static const bool made = [] {
    if (mkdtemp(g_root) == nullptr) std::abort();
    setenv("VEKMAR_ROOT", g_root, 1);
    std::filesystem::create_directories(std::string(g_root) + "/lang");
    std::atexit([] { std::filesystem::remove_all(g_root); });
    return true;
  }();
  (void)made;
  return g_root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = "/lang/messages_xx";
  {
    FILE* f = std::fopen((std::string(fuzz_root()) + file).c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  delete VkLanguage::getInstance();
  VkLanguage* cat = VkLanguage::getInstance();
  try {
    cat->setCurrentLanguage("xx");
    cat->setLanguageFile(file);
  } catch (const VkException& e) {
    (void)e.debugString();
  }
  for (vku32 module = 0; module < 4; ++module)
    for (vku32 id = 0; id < 4; ++id)
      if (cat->getMessage(module, id).size() > VK_LANGUAGE_TEXT_MAX) std::abort();
  return 0;
}
