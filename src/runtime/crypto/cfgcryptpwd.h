// Encryption of passwords kept in configuration files: AES-256-CBC of the
// password zero-padded to 128 bytes, under the installation's key, with a
// fresh random IV, carried as the 192-character Base64 text of IV and
// ciphertext (144 bytes).
#pragma once

#include "runtime/crypto/aes.h"
#include "runtime/types/vktypes.h"

constexpr int CFG_PWD_BLOCK = 128;     // password buffer; passwords are at most 127 bytes
constexpr int CFG_PWD_TEXT_LEN = 192;  // encrypted text; its buffer holds one more byte
constexpr int CFG_PWD_IV_LEN = 16;
constexpr int CFG_PWD_KEY_LEN = 32;

// The key setting: 64 hexadecimal digits (a final line break allowed) in a
// file of the configuration directory that only its owner, root, may read or
// write.  Without the file the built-in default is used, so texts written
// before the setting existed still decrypt.
constexpr const char* CFG_PWD_KEY_PATH = "/vekmar/config/firewall/cfgpwd.key";

enum {
  CFG_PWD_BAD_TEXT_LENGTH = -1,  // encrypted text not 192 characters
  CFG_PWD_NOT_BASE64 = -2,
  CFG_PWD_BAD_BINARY_LENGTH = -3,  // not 144 bytes once decoded
  CFG_PWD_TOO_LONG = -4,           // password of 128 bytes or more
  CFG_PWD_BAD_KEY_SETTING = -5,    // the key file exists but cannot be used
  CFG_PWD_NO_RANDOM = -6,          // the random generator has no entropy
  // Decrypted, the block is not a password followed only by zero bytes: the
  // text was written under another key or is damaged.  The format carries no
  // authentication, so this catches nearly all such texts, not every one: a
  // wrong key passes about once in 400 texts (a 127-byte garbage password),
  // and a change to the IV's bytes over the password changes the password.
  CFG_PWD_NOT_A_PASSWORD = -7,
};

// The configured key: 0, or CFG_PWD_BAD_KEY_SETTING when the file exists but
// is not a regular root-only file of exactly 64 hexadecimal digits.
int cfg_pwd_key(vku8 key[CFG_PWD_KEY_LEN]);

// direction non-zero: encrypts `password` (a terminated text in a 128-byte
// buffer) into `text` (193 bytes).  0: decrypts `text` into `password`.
// 0, a code above, or an AES-layer code minus 100.  On a failure the output
// buffer is left unwritten.  Decrypting refuses a text whose plaintext is not
// a password followed by zero bytes (CFG_PWD_NOT_A_PASSWORD).
int cfg_crypt_pwd(int direction, char password[CFG_PWD_BLOCK], char text[CFG_PWD_TEXT_LEN + 1]);

// CBC in place over `length` bytes with a 32-byte key; the IV is only read.
// 0; -1 length not a multiple of 16; a key-step code minus 10; a cipher-step
// code minus 20.
int cfg_aes_cbc(int direction, vku8* data, int length, const vku8 key[CFG_PWD_KEY_LEN], const vku8 iv[16]);

// operation 0: set the key `buffer` (at least 32 bytes, both directions);
// 1: CBC-encrypt in place; 2: CBC-decrypt in place.  0; -1 other operation;
// -2 key shorter than 32 bytes; -4 length not a multiple of 16; -5 the AES
// operation refused.
int cfg_aes_cypher(int operation, vku8* buffer, int length, const vku8* iv, aes* ctx);

// The unit's own Base64 (RFC 4648 alphabet), writing into caller buffers.
namespace cfgpwd {
// Writes 4 * ceil(length / 3) characters and a NUL.
void base64_encode(const vku8* input, int length, char* output);
// Reads up to a NUL or the first '='; 0 with *length_out whole bytes written,
// 1 on a character outside the alphabet or when `out_size` is too small.
int base64_decode(const char* text, vku8* output, int out_size, int* length_out);
}  // namespace cfgpwd
