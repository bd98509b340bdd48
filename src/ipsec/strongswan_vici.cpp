/*
 * Loads the control-socket library at run time and offers its entry points as a table of function
 * pointers. vici_calls finds the path, opens the library, looks up each name and keeps the
 * finished table for later callers. A failure returns null with the reason in error, which must
 * point to a string.
 */
#include "ipsec/strongswan_vici.h"

#include <dlfcn.h>

#include <fstream>
#include <map>
#include <mutex>

#include "runtime/sys/vkroot.h"

namespace StrongSwan {

namespace {

constexpr const char* kDefaultLibrary = "/usr/lib/ipsec/libvici.so.0";

template <typename T>
bool lookup(void* handle, const char* name, T* out, std::string* error) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    *error = std::string("sem ") + name;
    return false;
  }
  *out = reinterpret_cast<T>(sym);
  return true;
}

}  // namespace

std::string vici_library_path() {
  std::ifstream in(vk_root_path("/vekmar/config/ipsec/libvici_path"));
  std::string line;
  // Just the first line counts. Cutting the trailing carriage return lets a file with CR-LF line
  // ends work, and a blank line falls back to the default.
  if (in && std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) return line;
  }
  return kDefaultLibrary;
}

const ViciCalls* vici_calls(std::string* error) {
  static std::mutex mutex;
  // Loaded libraries stay loaded: a table handed out is never invalidated.
  static std::map<std::string, ViciCalls> loaded;
  // Read anew on each call, so a changed setting takes effect at the next one and adds a second
  // table beside the first.
  const std::string path = vici_library_path();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = loaded.find(path);
  if (it != loaded.end()) return &it->second;
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : path;
    return nullptr;
  }
  ViciCalls c{};
  if (!lookup(handle, "vici_init", &c.init, error) || !lookup(handle, "vici_deinit", &c.deinit, error) ||
      !lookup(handle, "vici_connect", &c.connect, error) || !lookup(handle, "vici_disconnect", &c.disconnect, error) ||
      !lookup(handle, "vici_begin", &c.begin, error) ||
      !lookup(handle, "vici_add_key_valuef", &c.add_key_valuef, error) ||
      !lookup(handle, "vici_submit", &c.submit, error) || !lookup(handle, "vici_find_str", &c.find_str, error) ||
      !lookup(handle, "vici_free_res", &c.free_res, error) ||
      !lookup(handle, "vici_register", &c.register_event, error) ||
      !lookup(handle, "vici_parse_cb", &c.parse_cb, error)) {
    dlclose(handle);
    return nullptr;
  }
  // Inserting into a std::map moves no existing element, so pointers returned earlier stay valid.
  return &loaded.emplace(path, c).first->second;
}

std::string vici_uri() { return "unix://" + vk_root_path("/var/run/charon.vici"); }

}  // namespace StrongSwan
