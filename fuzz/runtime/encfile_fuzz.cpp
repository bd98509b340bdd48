// Encrypted container files read back with load_encrypted_file.  The first
// input byte chooses what the rest is: even, the raw file (header, password
// check and all); odd, the plaintext payload (length field and zlib stream),
// which is first written through the stream cipher under the fuzzing
// password so that the container reader itself is reached.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/crypto/fwbff.h"
#include "support/scratch_file.h"

namespace {

constexpr char kPassword[] = "fuzz password";

constexpr char kStem[] = "encfile_fuzz";

const char* scratch() { return fuzz_scratch::path(kStem); }

void write_raw(const uint8_t* data, size_t size) { fuzz_scratch::write(kStem, data, size); }

// Appending to a file with an empty payload encrypts the same way as a new
// file and spares reseeding the random generator for every input, so the
// empty file is made once and copied.
std::string g_empty_file;

void write_encrypted(const uint8_t* data, size_t size) {
  fwbff_file f;
  if (g_empty_file.empty()) {
    if (fwbff_open(scratch(), kPassword, fwbff_mode::WRITE, &f) != 0) std::abort();
    fwbff_close(&f);
    FILE* in = std::fopen(scratch(), "rb");
    char buf[FWBFF_PREAMBLE_LEN];
    if (in == nullptr || std::fread(buf, 1, sizeof buf, in) != sizeof buf) std::abort();
    std::fclose(in);
    g_empty_file.assign(buf, sizeof buf);
  }
  write_raw(reinterpret_cast<const uint8_t*>(g_empty_file.data()), g_empty_file.size());
  if (fwbff_open(scratch(), kPassword, fwbff_mode::APPEND, &f) != 0) std::abort();
  if (fwbff_write(data, static_cast<int>(size), &f) != static_cast<int>(size)) std::abort();
  fwbff_close(&f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  bool as_payload = (data[0] & 1) != 0;
  if (as_payload)
    write_encrypted(data + 1, size - 1);
  else
    write_raw(data + 1, size - 1);

  char sentinel;
  char* buf = &sentinel;
  int len = -77;
  int rc = load_encrypted_file(scratch(), &buf, &len, kPassword);
  if (rc > 0 || rc < -10 || rc == -3) std::abort();
  if (rc != 0) {
    if (buf != &sentinel || len != -77) std::abort();  // a failure hands nothing out
    return 0;
  }
  if (len < 0 || len > FWBFF_MAX_CONTAINER_LEN || buf[len] != '\0') std::abort();
  if (as_payload) {  // the declared length is what comes back
    vki32 declared;
    if (size < 5) std::abort();
    std::memcpy(&declared, data + 1, 4);
    if (len != declared) std::abort();
  }
  std::free(buf);
  return 0;
}
