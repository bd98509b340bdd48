// The encrypted file format: a byte stream over an ordinary file, and a
// container that keeps one buffer in such a stream.
//
// A file starts with a 25-byte header in the clear (version 0x81, the initial
// 8-byte stream register and the 16-byte random file key wrapped with
// Blowfish-CBC under a key derived from the password and the file salt), then
// the same 25 bytes through the stream cipher (the password check), then the
// payload through the stream cipher.  The cipher works byte by byte: the
// Blowfish encryption of the register gives one key byte, the register moves
// one byte towards its start, and each ciphertext byte replaces the low byte
// of the first subkey.  Files written by any implementation of the format
// must read back here bit for bit, so none of this may change.
//
// The container's plaintext is the buffer's length (32-bit signed,
// little-endian) followed by a zlib stream of the buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "runtime/crypto/fwbfish.h"
#include "runtime/types/vktypes.h"

enum class fwbff_mode : int {
  READ = 0,
  WRITE = 1,
  APPEND = 2,
  ERROR_ = 3,  // a failed read or write left the stream unusable
};

// An open stream, owned by the caller (usually on its stack).
struct fwbff_file {
  FILE* file_p;
  fwbff_mode mode;
  vku8 iv[8];        // the stream register
  BLOWFISH_KEY key;  // the file key's schedule; P[0] also takes the feedback
};

// The 25 bytes at the start of every file.
struct fwbff_header {
  vku8 version;  // FWBFF_VERSION
  vku8 iv[8];    // initial stream register, random per file
  vku8 key[16];  // random file key, Blowfish-CBC under the password key, zero IV
};
static_assert(sizeof(fwbff_header) == 25);
static_assert(offsetof(fwbff_header, iv) == 1 && offsetof(fwbff_header, key) == 9);

constexpr vku8 FWBFF_VERSION = 0x81;
constexpr int FWBFF_HEADER_LEN = 25;
constexpr int FWBFF_PREAMBLE_LEN = 2 * FWBFF_HEADER_LEN;  // header and its check copy
constexpr int FWBFF_SALT_LEN = 19;

// The file-salt setting: exactly 19 characters (a final line break allowed)
// in a file of the configuration directory that only its owner, root, may
// read or write.  Without the file the built-in default is used, so files
// written before the setting existed stay readable.
constexpr const char* FWBFF_SALT_PATH = "/vekmar/config/firewall/fwbff.salt";

// The largest buffer the container stores or loads (its declared length).
constexpr int FWBFF_MAX_CONTAINER_LEN = 256 * 1024 * 1024;

// The configured salt: 0, or -1 when the setting file exists but is not a
// regular root-only file of exactly 19 characters.
int fwbff_salt(char salt[FWBFF_SALT_LEN]);

// The password key: MD5 of the first half of the password (its length
// rounded down), the salt, then the rest of the password.
void fwbff_password_key(const char* password, const char salt[FWBFF_SALT_LEN], vku8 key[16]);

// 0 open; -1 missing argument, file not openable, not an encrypted file,
// short header or check block, salt setting unusable, no random bytes, a
// failed write or an unknown mode; -2 wrong password.  After a failure the
// record holds no open file and is not closed again.
//   READ    positioned at the first payload byte.
//   WRITE   creates or truncates the file with a new random file key and
//           register; the file is removed again when its start cannot be
//           written.
//   APPEND  checks the header like READ, then brings the stream to the state
//           it had after the file's last byte; writes go to the end.
int fwbff_open(const char* path, const char* password, fwbff_mode mode, fwbff_file* file);

// `length` bytes through the stream: length, or -1 on a missing argument, a
// stream not in WRITE or APPEND, or a failed write (the stream then moves to
// ERROR_).  A length of 0 or less writes nothing and is returned.
int fwbff_write(const void* data, int length, fwbff_file* file);

// Reads up to `length` bytes.  Returns `length` also when the end of the file
// came first, leaving the rest of the buffer as it was; fwbff_read_avail
// tells how many bytes were really there.  -1 on a missing argument, a stream
// not in READ, or a read error (the stream then moves to ERROR_).
int fwbff_read(void* buffer, int length, fwbff_file* file);

// As fwbff_read, but returns the number of bytes actually read (less than
// `length` only at the end of the file).
int fwbff_read_avail(void* buffer, int length, fwbff_file* file);

// Closes the file and sets the whole record to zero.  Nothing is reported:
// a writer that must know its data reached the disk uses fwbff_close_sync.
void fwbff_close(fwbff_file* file);

// Flushes, syncs and closes; the record is zeroed.  0, or -1 when any step
// failed or the stream was in ERROR_.
int fwbff_close_sync(fwbff_file* file);

// The payload size: the file size less the 50 bytes of header and check;
// -1 when the size cannot be had.
vki64 fwbff_get_size(fwbff_file* file);

enum {
  FWBFF_SAVE_NO_TEMP = -1,       // the temporary stream cannot be created (or bad arguments)
  FWBFF_SAVE_LENGTH = -2,        // the length cannot be written
  FWBFF_SAVE_DEFLATE_INIT = -3,  // the compressor cannot start
  FWBFF_SAVE_DEFLATE = -4,       // compression error
  FWBFF_SAVE_WRITE = -5,         // a compressed chunk cannot be written
  FWBFF_SAVE_DEFLATE_END = -6,   // the compressor cannot be released
  FWBFF_SAVE_COMMIT = -7,        // the file cannot be synced, closed or moved into place
};

enum {
  FWBFF_LOAD_OPEN = -1,       // not openable, short header, not an encrypted file
  FWBFF_LOAD_PASSWORD = -2,   // wrong password
  FWBFF_LOAD_NO_MEMORY = -4,  // declared length negative, above the cap or not allocatable
  FWBFF_LOAD_INFLATE_INIT = -5,
  FWBFF_LOAD_READ = -6,     // a chunk cannot be read (also a truncated file)
  FWBFF_LOAD_CORRUPT = -7,  // damaged or truncated data, length mismatch, trailing bytes
  FWBFF_LOAD_INFLATE_END = -8,
  FWBFF_LOAD_SIZE = -9,     // the file size cannot be had
  FWBFF_LOAD_LENGTH = -10,  // the length cannot be read
};

// Saves `length` bytes of `buffer` through the temporary path `temp`, whose
// permission bits are set to `mode`, then syncs it and renames it over
// `target`.  The temporary file is created afresh and exclusively: whatever
// lay at `temp` (a file left by a crash, a link) is removed first and never
// followed, and when `temp` names the target a unique temporary file beside
// it is used instead.  0 or a FWBFF_SAVE_ code; on every failure the
// temporary file is removed and the target left as it was.
int save_encrypted_file(const char* target, const char* temp, mode_t mode, const void* buffer, int length,
                        const char* password);

// Loads a container into a new buffer (one zero byte past the data, not
// counted) that the caller frees with free().  Succeeds only when the zlib
// stream ends exactly at the end of the file and yields exactly the declared
// length.  0 or a FWBFF_LOAD_ code; the outputs are written only on success.
int load_encrypted_file(const char* path, char** buffer, int* length, const char* password);
