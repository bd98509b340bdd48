#include "runtime/crypto/fwbff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/crypto/fwrandom.h"
#include "runtime/crypto/md5.h"
#include "runtime/crypto/wipe.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"

namespace {

// The built-in default of the salt setting.
constexpr char kDefaultSalt[FWBFF_SALT_LEN + 1] = "Qm#4r!Tz8&Lp^2wX@kv";

constexpr int kChunk = 1024;

// Deflate never expands more than 1032 to 1, so a declared length above that
// many times the compressed size cannot be right and is refused unallocated.
constexpr vki64 kMaxInflateRatio = 1032;

constexpr vku8 kZeroIv[8] = {};

// The salt file must be a regular file that nobody but its owner (root, or
// the user this process runs as) can read or write.
bool root_only(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Exactly 19 characters without NUL or line break, then at most one line break.
bool parse_salt(const char* text, size_t length, char salt[FWBFF_SALT_LEN]) {
  if (length == FWBFF_SALT_LEN + 1 && text[length - 1] == '\n') --length;
  if (length != FWBFF_SALT_LEN) return false;
  if (std::memchr(text, '\0', length) != nullptr || std::memchr(text, '\n', length) != nullptr) return false;
  std::memcpy(salt, text, FWBFF_SALT_LEN);
  return true;
}

// One step of the stream cipher on a byte: the key byte is the first byte of
// the encrypted register; the register then moves one byte towards its start
// (its last byte stays) and the ciphertext byte becomes the low byte of P[0].
vku8 stream_step(fwbff_file* f, vku8 in, bool encrypting) {
  vku8 block[8];
  std::memcpy(block, f->iv, sizeof block);
  blowfish_encrypt(&f->key, block);
  vku8 out = in ^ block[0];
  vku8 cipher = encrypting ? out : in;
  std::memmove(f->iv, f->iv + 1, 7);
  f->key.P[0] = (f->key.P[0] & 0xFFFFFF00u) | cipher;
  vk_wipe(block, sizeof block);
  return out;
}

// K from the password and the configured salt; false when the setting is unusable.
bool password_key(const char* password, vku8 key[16]) {
  char salt[FWBFF_SALT_LEN];
  if (fwbff_salt(salt) != 0) return false;
  fwbff_password_key(password, salt, key);
  vk_wipe(salt, sizeof salt);
  return true;
}

// Blowfish-CBC of the 16-byte key field under K with a zero IV, in place,
// through a temporary schedule that is cleared at once.
void wrap_file_key(vku8 field[16], vku8 password_key[16], bool encrypt) {
  BLOWFISH_KEY tmp;
  blowfish_set_key(&tmp, password_key, 16);
  vk_wipe(password_key, 16);
  if (encrypt)
    blowfish_cbc_encrypt(&tmp, field, 16, kZeroIv);
  else
    blowfish_cbc_decrypt(&tmp, field, 16, kZeroIv);
  vk_wipe(&tmp, sizeof tmp);
}

void fail_close(fwbff_file* file) {
  if (file->file_p != nullptr) std::fclose(file->file_p);
  vk_wipe(file, sizeof *file);
}

// READ and APPEND: header, key unwrap and password check; APPEND then
// re-reads the last 8 bytes so that register and P[0] are where the writer
// left them.
int open_existing(const char* path, const char* password, fwbff_mode mode, fwbff_file* file) {
  file->file_p = std::fopen(path, mode == fwbff_mode::APPEND ? "r+be" : "rbe");
  if (file->file_p == nullptr) return -1;
  fwbff_header h;
  vku8 k[16];
  if (std::fread(&h, 1, sizeof h, file->file_p) != sizeof h || h.version != FWBFF_VERSION ||
      !password_key(password, k)) {
    fail_close(file);
    return -1;
  }
  vku8 file_key[16];
  std::memcpy(file_key, h.key, sizeof file_key);
  wrap_file_key(file_key, k, false);
  blowfish_set_key(&file->key, file_key, sizeof file_key);
  vk_wipe(file_key, sizeof file_key);
  std::memcpy(file->iv, h.iv, sizeof file->iv);
  file->mode = fwbff_mode::READ;

  vku8 check[FWBFF_HEADER_LEN];
  if (fwbff_read_avail(check, sizeof check, file) != FWBFF_HEADER_LEN) {
    fail_close(file);
    return -1;
  }
  if (std::memcmp(check, &h, sizeof check) != 0) {
    fail_close(file);
    return -2;
  }
  if (mode == fwbff_mode::READ) return 0;

  vku8 tail[8];
  if (fseeko(file->file_p, -8, SEEK_END) != 0 || fwbff_read_avail(tail, sizeof tail, file) != 8 ||
      fseeko(file->file_p, 0, SEEK_END) != 0) {
    fail_close(file);
    return -1;
  }
  file->mode = fwbff_mode::APPEND;
  return 0;
}

// A fresh random file key and register, each drawn after a reseed.
bool draw_key_and_iv(vku8 key[16], vku8 iv[8]) {
  fw_init_random();
  if (fw_gera_random(16, key) != 0) return false;
  fw_init_random();
  return fw_gera_random(8, iv) == 0;
}

// Starts a new stream on the file `fp`, open for writing; on failure `fp`
// is closed and the record cleared.
int start_new(FILE* fp, const char* password, fwbff_file* file) {
  file->file_p = fp;
  vku8 k[16];
  if (!password_key(password, k)) {
    fail_close(file);
    return -1;
  }
  fwbff_header h;
  h.version = FWBFF_VERSION;
  vku8 file_key[16];
  bool ok = draw_key_and_iv(file_key, h.iv);
  if (ok) {
    blowfish_set_key(&file->key, file_key, sizeof file_key);
    std::memcpy(file->iv, h.iv, sizeof h.iv);
    std::memcpy(h.key, file_key, sizeof h.key);
    wrap_file_key(h.key, k, true);
    file->mode = fwbff_mode::WRITE;
    ok = std::fwrite(&h, 1, sizeof h, file->file_p) == sizeof h && fwbff_write(&h, sizeof h, file) == FWBFF_HEADER_LEN;
  }
  vk_wipe(k, sizeof k);
  vk_wipe(file_key, sizeof file_key);
  if (!ok) {
    fail_close(file);
    return -1;
  }
  return 0;
}

int open_new(const char* path, const char* password, fwbff_file* file) {
  char salt[FWBFF_SALT_LEN];
  if (fwbff_salt(salt) != 0) return -1;  // before the file is touched
  vk_wipe(salt, sizeof salt);
  FILE* fp = std::fopen(path, "wbe");
  if (fp == nullptr) return -1;
  if (start_new(fp, password, file) != 0) {
    unlink(path);
    return -1;
  }
  return 0;
}

void put_le32(vku8 out[4], vki32 v) {
  vku32 u = static_cast<vku32>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<vku8>(u >> (8 * i));
}

vki32 get_le32(const vku8 in[4]) {
  vku32 u = 0;
  for (int i = 3; i >= 0; --i) u = u << 8 | in[i];
  return static_cast<vki32>(u);
}

// Compresses the buffer at level 9 into the stream, 1024 bytes at a time.
int deflate_into(fwbff_file* f, const void* buffer, int length) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return FWBFF_SAVE_DEFLATE_INIT;
  z.next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
  z.avail_in = static_cast<uInt>(length);
  vku8 chunk[kChunk];
  int rc = Z_OK, result = 0;
  while (result == 0 && rc != Z_STREAM_END) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = deflate(&z, z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    int n = static_cast<int>(sizeof chunk - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END)
      result = FWBFF_SAVE_DEFLATE;
    else if (n > 0 && fwbff_write(chunk, n, f) != n)
      result = FWBFF_SAVE_WRITE;
  }
  vk_wipe(chunk, sizeof chunk);
  if (deflateEnd(&z) != Z_OK && result == 0) result = FWBFF_SAVE_DEFLATE_END;
  return result;
}

struct InflateGuard {
  z_stream z{};
  bool live = false;
  ~InflateGuard() {
    if (live) inflateEnd(&z);
  }
};

// Inflates the rest of the payload (`remaining` bytes) into exactly
// `declared` bytes of `out`.  The zlib stream must end with the last byte of
// the file and give exactly the declared length.
int inflate_from(fwbff_file* f, vki64 remaining, char* out, vki32 declared) {
  InflateGuard g;
  if (inflateInit(&g.z) != Z_OK) return FWBFF_LOAD_INFLATE_INIT;
  g.live = true;
  g.z.next_out = reinterpret_cast<Bytef*>(out);
  g.z.avail_out = static_cast<uInt>(declared);
  vku8 chunk[kChunk];
  int rc = Z_OK, result = 0;
  while (result == 0 && rc != Z_STREAM_END) {
    if (g.z.avail_in == 0) {
      int want = static_cast<int>(std::min<vki64>(remaining, kChunk));
      if (want == 0) {
        result = FWBFF_LOAD_CORRUPT;  // the file ended inside the zlib stream
        break;
      }
      if (fwbff_read_avail(chunk, want, f) != want) {
        result = FWBFF_LOAD_READ;
        break;
      }
      remaining -= want;
      g.z.next_in = chunk;
      g.z.avail_in = static_cast<uInt>(want);
    }
    rc = inflate(&g.z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) result = FWBFF_LOAD_CORRUPT;
  }
  vk_wipe(chunk, sizeof chunk);
  if (result == 0 && (g.z.avail_in != 0 || remaining != 0 || g.z.total_out != static_cast<uLong>(declared)))
    result = FWBFF_LOAD_CORRUPT;
  g.live = false;
  if (inflateEnd(&g.z) != Z_OK && result == 0) result = FWBFF_LOAD_INFLATE_END;
  return result;
}

struct StreamGuard {
  fwbff_file f{};
  ~StreamGuard() { fwbff_close(&f); }
};

}  // namespace

int fwbff_salt(char salt[FWBFF_SALT_LEN]) {
  char path[4096];
  if (vk_root_path_buf(FWBFF_SALT_PATH, path, sizeof path) != 0) return -1;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) return -1;
    std::memcpy(salt, kDefaultSalt, FWBFF_SALT_LEN);
    return 0;
  }
  char text[FWBFF_SALT_LEN + 2];  // one byte more than a valid file, to see a longer one
  ssize_t n = root_only(fd) ? read(fd, text, sizeof text) : -1;
  close(fd);
  bool ok = n > 0 && parse_salt(text, static_cast<size_t>(n), salt);
  vk_wipe(text, sizeof text);
  return ok ? 0 : -1;
}

void fwbff_password_key(const char* password, const char salt[FWBFF_SALT_LEN], vku8 key[16]) {
  size_t length = std::strlen(password);
  size_t half = length / 2;
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, password, static_cast<vku32>(half));
  MD5Update(&ctx, salt, FWBFF_SALT_LEN);
  MD5Update(&ctx, password + half, static_cast<vku32>(length - half));
  MD5Final(key, &ctx);
}

int fwbff_open(const char* path, const char* password, fwbff_mode mode, fwbff_file* file) {
  if (file == nullptr) return -1;
  std::memset(file, 0, sizeof *file);
  file->mode = mode;
  if (path == nullptr || password == nullptr) return -1;
  switch (mode) {
    case fwbff_mode::READ:
    case fwbff_mode::APPEND:
      return open_existing(path, password, mode, file);
    case fwbff_mode::WRITE:
      return open_new(path, password, file);
    default:
      return -1;
  }
}

int fwbff_write(const void* data, int length, fwbff_file* file) {
  if (data == nullptr || file == nullptr || file->file_p == nullptr) return -1;
  if (file->mode != fwbff_mode::WRITE && file->mode != fwbff_mode::APPEND) return -1;
  if (length <= 0) return length;
  const vku8* in = static_cast<const vku8*>(data);
  vku8 chunk[kChunk];
  for (int done = 0; done < length;) {
    int n = std::min(length - done, kChunk);
    for (int i = 0; i < n; ++i) chunk[i] = stream_step(file, in[done + i], true);
    if (std::fwrite(chunk, 1, static_cast<size_t>(n), file->file_p) != static_cast<size_t>(n)) {
      file->mode = fwbff_mode::ERROR_;
      return -1;
    }
    done += n;
  }
  return length;
}

int fwbff_read_avail(void* buffer, int length, fwbff_file* file) {
  if (buffer == nullptr || file == nullptr || file->file_p == nullptr || file->mode != fwbff_mode::READ) return -1;
  vku8* out = static_cast<vku8*>(buffer);
  vku8 chunk[kChunk];
  int done = 0;
  while (done < length) {
    size_t want = static_cast<size_t>(std::min(length - done, kChunk));
    size_t got = std::fread(chunk, 1, want, file->file_p);
    if (got < want && std::ferror(file->file_p)) {
      file->mode = fwbff_mode::ERROR_;
      return -1;
    }
    for (size_t i = 0; i < got; ++i) out[done + i] = stream_step(file, chunk[i], false);
    done += static_cast<int>(got);
    if (got < want) break;
  }
  return done;
}

int fwbff_read(void* buffer, int length, fwbff_file* file) {
  int n = fwbff_read_avail(buffer, length, file);
  return n < 0 ? -1 : std::max(length, 0);
}

void fwbff_close(fwbff_file* file) {
  if (file == nullptr) return;
  if (file->file_p != nullptr) std::fclose(file->file_p);
  vk_wipe(file, sizeof *file);
}

int fwbff_close_sync(fwbff_file* file) {
  if (file == nullptr || file->file_p == nullptr) return -1;
  bool ok = file->mode != fwbff_mode::ERROR_;
  if (safe_fclose(file->file_p) != 0) ok = false;
  vk_wipe(file, sizeof *file);
  return ok ? 0 : -1;
}

vki64 fwbff_get_size(fwbff_file* file) {
  if (file == nullptr || file->file_p == nullptr) return -1;
  if (file->mode != fwbff_mode::READ && std::fflush(file->file_p) != 0) return -1;
  struct stat st {};
  if (fstat(fileno(file->file_p), &st) != 0 || st.st_size < FWBFF_PREAMBLE_LEN) return -1;
  return st.st_size - FWBFF_PREAMBLE_LEN;
}

int save_encrypted_file(const char* target, const char* temp, mode_t mode, const void* buffer, int length,
                        const char* password) {
  if (target == nullptr || temp == nullptr || password == nullptr || length < 0 || length > FWBFF_MAX_CONTAINER_LEN ||
      (buffer == nullptr && length > 0))
    return FWBFF_SAVE_NO_TEMP;
  static const vku8 kNothing = 0;
  if (buffer == nullptr) buffer = &kNothing;
  // The temporary file is made as the gzip save makes it: created afresh
  // and exclusively, never through a link, never the target itself, and
  // removed (only it) on any failure.
  VkTempSave save;
  int fd = vk_tempsave_open(&save, target, temp, 0600);
  if (fd < 0) return FWBFF_SAVE_NO_TEMP;
  FILE* fp = fdopen(fd, "wb");
  if (fp == nullptr) {
    close(fd);
    return FWBFF_SAVE_NO_TEMP;
  }
  StreamGuard s;
  if (start_new(fp, password, &s.f) != 0) return FWBFF_SAVE_NO_TEMP;
  if (fchmod(fileno(s.f.file_p), mode & 07777) != 0) return FWBFF_SAVE_NO_TEMP;
  vku8 len4[4];
  put_le32(len4, length);
  if (fwbff_write(len4, sizeof len4, &s.f) != 4) return FWBFF_SAVE_LENGTH;
  if (int rc = deflate_into(&s.f, buffer, length); rc != 0) return rc;
  if (fwbff_close_sync(&s.f) != 0 || vk_tempsave_commit(&save) != 0) return FWBFF_SAVE_COMMIT;
  return 0;
}

int load_encrypted_file(const char* path, char** buffer, int* length, const char* password) {
  if (path == nullptr || buffer == nullptr || length == nullptr || password == nullptr) return FWBFF_LOAD_OPEN;
  StreamGuard s;
  if (int rc = fwbff_open(path, password, fwbff_mode::READ, &s.f); rc != 0) return rc;
  vki64 payload = fwbff_get_size(&s.f);
  if (payload < 0) return FWBFF_LOAD_SIZE;
  vku8 len4[4];
  if (payload < 4 || fwbff_read_avail(len4, sizeof len4, &s.f) != 4) return FWBFF_LOAD_LENGTH;
  vki32 declared = get_le32(len4);
  if (declared < 0 || declared > FWBFF_MAX_CONTAINER_LEN) return FWBFF_LOAD_NO_MEMORY;
  vki64 compressed = payload - 4;
  if (declared > compressed * kMaxInflateRatio) return FWBFF_LOAD_CORRUPT;
  std::unique_ptr<char, decltype(&std::free)> out(static_cast<char*>(std::malloc(static_cast<size_t>(declared) + 1)),
                                                  &std::free);
  if (out == nullptr) return FWBFF_LOAD_NO_MEMORY;
  if (int rc = inflate_from(&s.f, compressed, out.get(), declared); rc != 0) {
    vk_wipe(out.get(), static_cast<size_t>(declared));
    return rc;
  }
  out.get()[declared] = '\0';
  *buffer = out.release();
  *length = declared;
  return 0;
}
