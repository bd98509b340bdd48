/*
 * Reads and writes whole gzip streams, with memory bounded on the way in and the target replaced
 * only at the end on the way out. Loading hands an open descriptor to zlib and lets inflate_all
 * grow a buffer until the data ends or passes the caller's bound. Saving sets mode and owner on a
 * temporary file, compresses into it, closes it and then commits it; that order keeps a
 * half-written stream away from the target.
 */
#include "modules/common/clfwgzstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vktempsave.h"

namespace {

constexpr size_t kStep = 4096;

struct GzIn {
  gzFile gz = nullptr;
  ~GzIn() {
    if (gz != nullptr) gzclose_r(gz);
  }
};

// Inflates the whole stream; false on a read error or damaged data, with
// `*too_large` set when it ran past `max_len`.
bool inflate_all(gzFile gz, size_t max_len, char** buf, size_t* len, bool* too_large, bool* no_memory) {
  size_t cap = 0;
  size_t used = 0;
  char* out = nullptr;
  for (;;) {
    // One byte more than the bound is asked for, so content of exactly
    // `max_len` bytes reads and a longer one shows.
    if (used == cap) {
      if (cap > max_len) {
        *too_large = true;
        break;
      }
      // With a bound of 10000 the capacity goes 4096, 8192, 10001. Content of 10000 bytes then
      // ends with one byte unused, while a longer one fills it and is refused. The extra byte in
      // the realloc is for the closing zero.
      size_t grown = std::min(cap == 0 ? kStep : cap * 2, max_len + 1);
      if (grown <= cap) grown = cap + 1;
      char* more = static_cast<char*>(std::realloc(out, grown + 1));
      if (more == nullptr) {
        *no_memory = true;
        break;
      }
      out = more;
      cap = grown;
    }
    // gzread returns its count as an int, so a larger request could not be reported.
    const size_t want = std::min(cap - used, static_cast<size_t>(INT_MAX));
    const int got = gzread(gz, out + used, static_cast<unsigned>(want));
    if (got < 0) break;
    if (got == 0) {
      // gzread reports a cut stream only through the error state.
      int err = Z_OK;
      gzerror(gz, &err);
      if (err != Z_OK) break;
      if (used == 0) {
        std::free(out);
        out = nullptr;
      } else {
        out[used] = '\0';
      }
      *buf = out;
      *len = used;
      return true;
    }
    used += static_cast<size_t>(got);
    if (used > max_len) {
      *too_large = true;
      break;
    }
  }
  std::free(out);
  return false;
}

}  // namespace

int clfw_gzstream_load(const char* path, size_t max_len, char** buf, size_t* len) {
  if (buf != nullptr) *buf = nullptr;
  if (len != nullptr) *len = 0;
  if (path == nullptr || buf == nullptr || len == nullptr) return CLFWGZS_OPEN;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? CLFWGZS_MISSING : CLFWGZS_OPEN;
  GzIn in;
  in.gz = gzdopen(fd, "rb");
  // A failed gzdopen does not take the descriptor over, so it is closed by hand; after success
  // GzIn closes both.
  if (in.gz == nullptr) {
    close(fd);
    return CLFWGZS_NO_MEMORY;
  }
  bool too_large = false;
  bool no_memory = false;
  if (inflate_all(in.gz, max_len, buf, len, &too_large, &no_memory)) return CLFWGZS_OK;
  return too_large ? CLFWGZS_TOO_LARGE : no_memory ? CLFWGZS_NO_MEMORY : CLFWGZS_READ;
}

int clfw_gzstream_save(const char* path, const void* data, size_t len, mode_t mode, uid_t uid, gid_t gid) {
  if (path == nullptr || *path == '\0' || (data == nullptr && len > 0)) return CLFWGZS_OPEN;
  VkTempSave save;
  const int fd = vk_tempsave_open(&save, path, nullptr, 0600);
  if (fd < 0) return CLFWGZS_OPEN;
  // fchmod is not subject to the umask, so the file gets exactly the mode asked for.
  bool ok = fchmod(fd, mode) == 0;
  if (ok && (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1))) ok = fchown(fd, uid, gid) == 0;
  gzFile gz = ok ? gzdopen(fd, "wb") : nullptr;
  if (gz == nullptr) {
    close(fd);
    return CLFWGZS_WRITE;
  }
  const char* p = static_cast<const char*>(data);
  for (size_t left = len; ok && left > 0;) {
    // A piece of 1 GiB fits gzwrite's int result; 2.5 GiB goes out as two full pieces and a half
    // one.
    const unsigned piece = static_cast<unsigned>(std::min(left, static_cast<size_t>(1u << 30)));
    ok = gzwrite(gz, p, piece) == static_cast<int>(piece);
    p += piece;
    left -= piece;
  }
  // The stream owns the descriptor from here: closing it closes both.
  ok = safe_gzclose(gz, fd) == 0 && ok;
  // The close is the first operand above, so it runs after a failed write too.
  if (!ok) return CLFWGZS_WRITE;
  return vk_tempsave_commit(&save) == -2 ? CLFWGZS_COMMIT : CLFWGZS_OK;
}
