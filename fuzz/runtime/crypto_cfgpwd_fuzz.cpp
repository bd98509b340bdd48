// Decryption of configuration-password texts and the unit's Base64 decoder
// on arbitrary bytes.  Texts that decrypt must give a terminated password of
// at most 127 bytes; the decoder must stay inside the buffer it is given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/crypto/cfgcryptpwd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // terminated copy

  char encrypted[CFG_PWD_TEXT_LEN + 1] = {};
  std::memcpy(encrypted, text.data(), std::min(text.size(), sizeof encrypted - 1));
  char password[CFG_PWD_BLOCK];
  std::memset(password, 'x', sizeof password);
  int rc = cfg_crypt_pwd(0, password, encrypted);
  if (rc == 0 && strnlen(password, sizeof password) >= sizeof password) std::abort();
  if (rc != 0 && password[0] != 'x') std::abort();

  // The output size comes from the first byte, so small buffers are tried too.
  int out_size = size > 0 ? data[0] % 64 : 0;
  auto* out = static_cast<vku8*>(std::malloc(static_cast<size_t>(out_size) + 1));
  int length = -1;
  if (cfgpwd::base64_decode(text.c_str(), out, out_size, &length) == 0 && (length < 0 || length > out_size))
    std::abort();
  std::free(out);
  return 0;
}
