/*
 * Turns a configuration password into a text of fixed length and back. cfg_crypt_pwd leads to
 * encrypt_password, which places a random IV before the padded password, or to decrypt_password,
 * which accepts a result only if it has the padded form. Both fetch the key through cfg_pwd_key on
 * each call, so a changed key file takes effect at once. The cipher work passes through
 * cfg_aes_cbc, which sets up a new context each time, and cfg_aes_cypher; the callers shift the
 * error codes from below so that a result shows which step failed.
 */
#include "runtime/crypto/cfgcryptpwd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/crypto/fwrandom.h"
#include "runtime/crypto/wipe.h"
#include "runtime/sys/vkroot.h"
#include "runtime/text/vkbase64.h"

namespace {

constexpr int kBinaryLen = CFG_PWD_IV_LEN + CFG_PWD_BLOCK;
// 144 bytes are 48 groups of three, giving 48 * 4 = 192 characters with no '=' padding.
static_assert(kBinaryLen % 3 == 0 && kBinaryLen / 3 * 4 == CFG_PWD_TEXT_LEN);

// The built-in default of the key setting.
constexpr char kDefaultKeyHex[] = "c7e05b1f93d84a6e20fb71c58d3e96a4b02f6d15e8c74a39d1b60e2f85ac7d09";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 64 hexadecimal digits, then at most one line break.
bool parse_key_hex(const char* text, size_t length, vku8 key[CFG_PWD_KEY_LEN]) {
  // Drops one '\n' from a 65-byte text; a file ending in "\r\n" has 66 bytes and is refused.
  if (length == 2 * CFG_PWD_KEY_LEN + 1 && text[length - 1] == '\n') --length;
  if (length != 2 * CFG_PWD_KEY_LEN) return false;
  for (int i = 0; i < CFG_PWD_KEY_LEN; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    // Digits before the bad one have already been stored in key; cfg_pwd_key wipes them when
    // parsing fails.
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<vku8>(hi << 4 | lo);
  }
  return true;
}

// The key file must be a regular file that nobody but its owner (root, or
// the user this process runs as) can read or write.
bool root_only(int fd) {
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file examined is the very one that is
  // read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

void make_seeded() {
  if (fw_initted_random() == 0) fw_init_random();
}

int encrypt_password(const char* password, char* text) {
  // The scan stops at 128 bytes even without a terminator. Refusing that length leaves at least
  // one zero byte after the password in the block.
  size_t length = strnlen(password, CFG_PWD_BLOCK);
  if (length >= CFG_PWD_BLOCK) return CFG_PWD_TOO_LONG;
  vku8 key[CFG_PWD_KEY_LEN];
  if (cfg_pwd_key(key) != 0) return CFG_PWD_BAD_KEY_SETTING;
  // The zero fill is the padding that padded_password_length looks for when decrypting.
  vku8 binary[kBinaryLen] = {};
  vku8* block = binary + CFG_PWD_IV_LEN;
  std::memcpy(block, password, length);
  int rc = 0;
  if (fw_gera_random(CFG_PWD_IV_LEN, binary) != 0) {
    rc = CFG_PWD_NO_RANDOM;
  } else if (int c = cfg_aes_cbc(1, block, CFG_PWD_BLOCK, key, binary); c != 0) {
    // A refused block, for example, is -5 in cbc_encrypt, -25 from cfg_aes_cbc and -125 here.
    rc = c - 100;
  } else {
    cfgpwd::base64_encode(binary, kBinaryLen, text);
  }
  vk_wipe(key, sizeof key);
  vk_wipe(binary, sizeof binary);
  return rc;
}

// The writer always leaves the password followed by zero bytes only; a text
// under another key or damaged inside decrypts to bytes that almost never
// have that form.  The password's length, or CFG_PWD_BLOCK when the block is
// not of that form.
size_t padded_password_length(const vku8* block) {
  // "abc" followed by 125 zero bytes gives 3, and an all-zero block gives 0, the empty password.
  // Any non-zero byte after the first zero gives 128.
  size_t n = strnlen(reinterpret_cast<const char*>(block), CFG_PWD_BLOCK);
  for (size_t i = n; i < CFG_PWD_BLOCK; ++i)
    if (block[i] != 0) return CFG_PWD_BLOCK;
  return n;
}

int decrypt_password(const char* text, char* password) {
  // Looking at one character beyond 192 is enough to tell a longer text without reading on.
  if (strnlen(text, CFG_PWD_TEXT_LEN + 1) != CFG_PWD_TEXT_LEN) return CFG_PWD_BAD_TEXT_LENGTH;
  vku8 binary[kBinaryLen];
  int length = 0;
  if (cfgpwd::base64_decode(text, binary, sizeof binary, &length) != 0) return CFG_PWD_NOT_BASE64;
  // Decoding stops at the first '=', so a text of 192 characters can still yield fewer than 144
  // bytes.
  if (length != kBinaryLen) return CFG_PWD_BAD_BINARY_LENGTH;
  vku8 key[CFG_PWD_KEY_LEN];
  if (cfg_pwd_key(key) != 0) return CFG_PWD_BAD_KEY_SETTING;
  vku8* block = binary + CFG_PWD_IV_LEN;
  int rc = cfg_aes_cbc(0, block, CFG_PWD_BLOCK, key, binary);
  if (rc != 0) {
    rc -= 100;
  } else if (size_t n = padded_password_length(block); n >= CFG_PWD_BLOCK) {
    rc = CFG_PWD_NOT_A_PASSWORD;
  } else {
    // n is at most 127 here, so the terminator fits in the caller's 128 bytes.
    std::memcpy(password, block, n);
    password[n] = '\0';
  }
  vk_wipe(key, sizeof key);
  vk_wipe(binary, sizeof binary);
  return rc;
}

// CBC over the blocks of `buffer`; the chaining block starts as a copy of
// the IV, so the caller's IV is never written.
int cbc_encrypt(vku8* buffer, int length, const vku8* iv, const aes* ctx) {
  vku8 chain[16];
  std::memcpy(chain, iv, sizeof chain);
  int rc = 0;
  for (int off = 0; off < length && rc == 0; off += 16) {
    // chain holds the previous ciphertext block, or the IV at first; once encrypted in place it is
    // both the output and the input to the next block.
    for (int i = 0; i < 16; ++i) chain[i] ^= buffer[off + i];
    if (aes_encrypt(chain, chain, ctx) != 1)
      rc = -5;
    else
      std::memcpy(buffer + off, chain, sizeof chain);
  }
  vk_wipe(chain, sizeof chain);
  return rc;
}

int cbc_decrypt(vku8* buffer, int length, const vku8* iv, const aes* ctx) {
  vku8 chain[16], work[16], saved[16];
  std::memcpy(chain, iv, sizeof chain);
  int rc = 0;
  for (int off = 0; off < length && rc == 0; off += 16) {
    if (aes_decrypt(buffer + off, work, ctx) != 1) {
      rc = -5;
      break;
    }
    // The ciphertext must be saved before the next line overwrites it, because it is the chaining
    // value of the following block.
    std::memcpy(saved, buffer + off, sizeof saved);
    for (int i = 0; i < 16; ++i) buffer[off + i] = work[i] ^ chain[i];
    std::memcpy(chain, saved, sizeof chain);
  }
  vk_wipe(work, sizeof work);
  vk_wipe(saved, sizeof saved);
  vk_wipe(chain, sizeof chain);
  return rc;
}

}  // namespace

int cfg_pwd_key(vku8 key[CFG_PWD_KEY_LEN]) {
  char path[4096];
  if (vk_root_path_buf(CFG_PWD_KEY_PATH, path, sizeof path) != 0) return CFG_PWD_BAD_KEY_SETTING;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only an absent file selects the default key. Anything else, such as denied access or a
    // symbolic link refused by O_NOFOLLOW, is an error, so that passwords are not silently handled
    // under a different key.
    if (errno != ENOENT) return CFG_PWD_BAD_KEY_SETTING;
    parse_key_hex(kDefaultKeyHex, sizeof kDefaultKeyHex - 1, key);
    return 0;
  }
  char text[2 * CFG_PWD_KEY_LEN + 2];  // one byte more than a valid file, to see a longer one
  // A file of 66 bytes or more fills the buffer and fails the length test in parse_key_hex; a
  // failed read or an empty file is stopped by n > 0.
  ssize_t n = root_only(fd) ? read(fd, text, sizeof text) : -1;
  close(fd);
  bool ok = n > 0 && parse_key_hex(text, static_cast<size_t>(n), key);
  vk_wipe(text, sizeof text);
  if (!ok) vk_wipe(key, CFG_PWD_KEY_LEN);
  return ok ? 0 : CFG_PWD_BAD_KEY_SETTING;
}

int cfg_crypt_pwd(int direction, char password[CFG_PWD_BLOCK], char text[CFG_PWD_TEXT_LEN + 1]) {
  make_seeded();
  return direction != 0 ? encrypt_password(password, text) : decrypt_password(text, password);
}

int cfg_aes_cbc(int direction, vku8* data, int length, const vku8 key[CFG_PWD_KEY_LEN], const vku8 iv[16]) {
  // A length of 0 passes and leaves the data as it was.
  if (length < 0 || length % 16 != 0) return -1;
  aes ctx{};
  vku8 key_copy[CFG_PWD_KEY_LEN];  // the key step takes a writable buffer
  std::memcpy(key_copy, key, sizeof key_copy);
  int rc = cfg_aes_cypher(0, key_copy, CFG_PWD_KEY_LEN, nullptr, &ctx);
  vk_wipe(key_copy, sizeof key_copy);
  if (rc != 0) {
    rc -= 10;
  } else {
    rc = cfg_aes_cypher(direction != 0 ? 1 : 2, data, length, iv, &ctx);
    if (rc != 0) rc -= 20;
  }
  vk_wipe(&ctx, sizeof ctx);
  return rc;
}

int cfg_aes_cypher(int operation, vku8* buffer, int length, const vku8* iv, aes* ctx) {
  switch (operation) {
    case 0:
      if (length < CFG_PWD_KEY_LEN) return -2;
      // Preparing both directions lets the same context serve operation 1 or 2 afterwards. Bytes
      // of the buffer beyond the first 32 are ignored.
      return aes_set_key(buffer, CFG_PWD_KEY_LEN, aes_key::both, ctx) == 1 ? 0 : -5;
    case 1:
    case 2:
      if (length < 0 || length % 16 != 0) return -4;
      return operation == 1 ? cbc_encrypt(buffer, length, iv, ctx) : cbc_decrypt(buffer, length, iv, ctx);
    default:
      return -1;
  }
}

namespace cfgpwd {

void base64_encode(const vku8* input, int length, char* output) {
  // A negative length is taken as 0, as the cast would otherwise turn it into a huge size.
  VkBase64EncodeTo(input, length > 0 ? static_cast<size_t>(length) : 0, output);
}

int base64_decode(const char* text, vku8* output, int out_size, int* length_out) {
  size_t n = 0;
  // The library call reports success as 1, while this function reports it as 0; on failure
  // *length_out is not touched.
  if (VkBase64DecodeTo(text, output, out_size > 0 ? static_cast<size_t>(out_size) : 0, &n) != 1) return 1;
  *length_out = static_cast<int>(n);
  return 0;
}

}  // namespace cfgpwd
