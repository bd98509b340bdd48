// Arbitrary bytes as a quota list file: read whole into exactly the records
// the file holds when its size is a multiple of 24, refused with -2 and no
// records otherwise.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/quota/clfwallow.h"
#include "support/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_scratch::write("clfwallow-list", data, size);
  clfwallow_list_item* items = reinterpret_cast<clfwallow_list_item*>(1);
  int count = -1;
  const int rc = clfwallow_read_bin_list_file(fuzz_scratch::path("clfwallow-list"), &items, &count);
  const bool whole = size % sizeof(clfwallow_list_item) == 0;
  if (rc != (whole ? 0 : -2)) std::abort();
  if (!whole) {
    if (items != nullptr || count != 0) std::abort();
    return 0;
  }
  if (static_cast<size_t>(count) * sizeof(clfwallow_list_item) != size) std::abort();
  if ((items == nullptr) != (size == 0)) std::abort();
  if (size > 0 && std::memcmp(items, data, size) != 0) std::abort();
  std::free(items);
  return 0;
}
