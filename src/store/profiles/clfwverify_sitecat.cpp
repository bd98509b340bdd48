/*
 * Moves the URL category list between its records and a compressed file. Saving packs the records
 * into text, writes it by way of a temporary path, sets the owner and then signals the proxy.
 * Loading clears the outputs, reads the text and unpacks it. Each stage shifts its errors by its
 * own multiple of 1000, so the code tells which stage failed.
 */
#include "store/profiles/clfwverify_sitecat.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "records/sitecat/sitecat_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/xml/xmlhelperstl.h"

int clfwverify_save_cat_list(const sitecat_cat* list, const void* serial, vku32 last_mod_time, const char* lingua) {
  char* text = nullptr;
  int len = 0;
  const int rc = sitecat_pack_cat_list(&text, &len, list, serial, last_mod_time, lingua);
  // Success without a text counts as a failure too: it is reported as 1 - 1000 = -999.
  if (rc != 0 || text == nullptr) {
    XmlHelperStl::_xmlFree(text);
    return (rc != 0 ? rc : 1) - 1000;
  }
  // The packer's text goes back through _xmlFree, unlike the loader's text below, which takes
  // free().
  std::unique_ptr<char, void (*)(char*)> hold(text, [](char* p) { XmlHelperStl::_xmlFree(p); });
  const std::string path = vk_root_path(kSitecatFile);
  const int w = save_gz_file(path.c_str(), vk_root_path(kSitecatTemp).c_str(), 0640, text, len);
  if (w != 0) return w - 2000;
  fw_chown(path.c_str(), "root", "daemon");
  send_signal(vk_pid_file_path("fwwebproxd").c_str(), SIGURG);
  return 0;
}

int clfwverify_load_cat_list_ex(sitecat_cat** list, void* serial, vku32* last_mod_time, char** lingua,
                                bool load_icons) {
  if (list != nullptr) *list = nullptr;
  if (serial != nullptr) std::memset(serial, 0, kSitecatSerialSize);
  if (last_mod_time != nullptr) *last_mod_time = 0;
  if (lingua != nullptr) *lingua = nullptr;
  char* text = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(kSitecatFile).c_str(), &text, &len);
  // errno is consulted only for -1, and a missing file is then a normal, empty result.
  if (rc == -1 && errno == ENOENT) {
    if (lingua != nullptr && (*lingua = strdup("pt_br")) == nullptr) return -1000 - 1;
    return 0;
  }
  if (rc != 0) return rc - 1000;
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  if (sitecat_unpack_cat_list_ex(text, len, list, serial, last_mod_time, lingua, load_icons) != 0) {
    // The parser may have filled these before it failed, so they are cleared again.
    if (serial != nullptr) std::memset(serial, 0, kSitecatSerialSize);
    if (last_mod_time != nullptr) *last_mod_time = 0;
    return -2000 - 1;
  }
  return 0;
}

int clfwverify_load_cat_list(sitecat_cat** list, void* serial, vku32* last_mod_time, char** lingua) {
  return clfwverify_load_cat_list_ex(list, serial, last_mod_time, lingua, true);
}
