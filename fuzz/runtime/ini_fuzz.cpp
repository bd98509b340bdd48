// Arbitrary files through the INI reader, its getters, and a write and read
// back: what was read must come back unchanged whenever it could be written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/sys/fwinifile.h"

namespace {

// One scratch directory per fuzzing process, removed when it ends.  Kept on
// the heap so that it outlives static destruction for the exit handler.
const std::string& scratch() {
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ini_fuzz.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* made = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return made;
  }();
  return *dir;
}

std::string dump(const fwini_tag* list) {
  std::string out;
  for (const fwini_tag* t = list; t != nullptr; t = t->p_next) {
    out.append("[").append(t->name).append("]\n");
    for (const fwini_value* v = t->p_vals; v != nullptr; v = v->p_next)
      out.append(v->name).append("\x01").append(v->value).append("\n");
  }
  return out;
}

bool first_of_its_name(const fwini_tag* list, const fwini_tag* t) {
  while (std::strcmp(list->name, t->name) != 0) list = list->p_next;
  return list == t;
}

void exercise_getters(const fwini_tag* list) {
  for (const fwini_tag* t = list; t != nullptr; t = t->p_next)
    for (const fwini_value* v = t->p_vals; v != nullptr; v = v->p_next) {
      // Lookups search the first section of a name only.
      if (first_of_its_name(list, t) && fwini_get_val(list, t->name, v->name) == nullptr) std::abort();
      int i = 0;
      vki64 l = 0;
      fwini_get_val_int(list, t->name, v->name, &i);
      fwini_get_val_long(list, t->name, v->name, &l);
      int* arr = nullptr;
      int n = 0;
      if (fwini_get_val_int_array(list, t->name, v->name, &arr, &n) == FWINI_OK && (arr == nullptr || n < 0))
        std::abort();
      std::free(arr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = scratch() + "/in.ini";
  const std::string out = scratch() + "/out.ini";
  FILE* f = std::fopen(in.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  fwini_tag* list = nullptr;
  int rc = fwini_read_file(in.c_str(), &list);
  if (rc != FWINI_OK && rc != FWINI_ERR_NO_SECTION && rc <= 0) std::abort();
  if (rc > 0 && static_cast<size_t>(rc) > size) std::abort();  // a line number within the input
  exercise_getters(list);

  if (fwini_write_file(out.c_str(), list) == FWINI_OK) {
    fwini_tag* again = nullptr;
    int rc2 = fwini_read_file(out.c_str(), &again);
    if (rc2 != (list == nullptr ? FWINI_ERR_NO_SECTION : FWINI_OK)) std::abort();
    if (dump(again) != dump(list)) std::abort();
    fwini_destroy_tags(&again);
  }
  fwini_destroy_tags(&list);
  return 0;
}
