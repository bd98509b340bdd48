// The change log fwledgerd-600.log: 88-byte records, oldest first, each
// authenticated with a keyed MD5 construction, walked newest first.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/crypto/md5.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"

namespace {

// The built-in key: any value serves as long as every reader and writer of
// the log uses the same one.
constexpr vku8 kDefaultKey[CONFL_KEY_LEN] = {0x5b, 0x1e, 0xc4, 0x97, 0x3a, 0x60, 0xd2, 0x8f, 0x24, 0xe9, 0x71,
                                             0x0c, 0xb5, 0x48, 0x9d, 0x36, 0xf0, 0x63, 0x1a, 0xc7, 0x82, 0x2d,
                                             0x5e, 0xab, 0x17, 0xd8, 0x4b, 0x90, 0x6f, 0x03, 0xe4, 0x39};

// Guards g_key and g_key_set together, so a reader never copies a half-replaced key.
std::mutex g_key_lock;
vku8 g_key[CONFL_KEY_LEN] = {};
bool g_key_set = false;

constexpr off_t kRegLen = sizeof(ConfLReg);

int read_reg_at(int fd, vku32 index0, ConfLReg* reg) {
  ssize_t n = ::pread(fd, reg, sizeof *reg, static_cast<off_t>(index0) * kRegLen);
  return n == kRegLen ? 0 : -1;
}

}  // namespace

// Six words of 32 bits hold tags 0 to 191: tag 70 is bit 6 of d[2]. A tag outside that range is
// ignored.
void confl_set_add(ConfLSet* set, ConfLTag tag) {
  if (tag < 0 || tag >= 192) return;
  set->d[tag / 32] |= 1u << (tag % 32);
}

bool confl_set_has(const ConfLSet& set, ConfLTag tag) {
  if (tag < 0 || tag >= 192) return false;
  return (set.d[tag / 32] >> (tag % 32)) & 1u;
}

void confl_set_auth_key(const vku8 key[CONFL_KEY_LEN]) {
  std::lock_guard<std::mutex> g(g_key_lock);
  std::memcpy(g_key, key, CONFL_KEY_LEN);
  g_key_set = true;
}

void confl_get_auth_key(vku8 key[CONFL_KEY_LEN]) {
  std::lock_guard<std::mutex> g(g_key_lock);
  std::memcpy(key, g_key_set ? g_key : kDefaultKey, CONFL_KEY_LEN);
}

// Hashes a copy whose auth field is zeroed, so the result does not depend on what reg->auth holds
// and confl_verify_reg can recompute it from a stored record. The first digest covers the record
// and the whole key; the second wraps bytes 2 to 13 of that digest between two copies of key bytes
// 8 to 23.
void confl_calc_auth(const ConfLReg* reg, vku8 auth[CONFL_AUTH_LEN]) {
  vku8 key[CONFL_KEY_LEN];
  confl_get_auth_key(key);
  ConfLReg copy = *reg;
  std::memset(copy.auth, 0, sizeof copy.auth);
  MD5_CTX ctx;
  vku8 h1[MD5_DIGEST_LEN];
  MD5Init(&ctx);
  MD5Update(&ctx, &copy, sizeof copy);
  MD5Update(&ctx, key, CONFL_KEY_LEN);
  MD5Final(h1, &ctx);
  vku8 h2[MD5_DIGEST_LEN];
  MD5Init(&ctx);
  MD5Update(&ctx, key + 8, 16);
  MD5Update(&ctx, h1 + 2, 12);
  MD5Update(&ctx, key + 8, 16);
  MD5Final(h2, &ctx);
  std::memcpy(auth, h2, CONFL_AUTH_LEN);
}

int confl_verify_reg(const ConfLReg* reg) {
  vku8 auth[CONFL_AUTH_LEN];
  confl_calc_auth(reg, auth);
  return std::memcmp(auth, reg->auth, CONFL_AUTH_LEN) == 0 ? 0 : 1;
}

int confl_open(ConfLogCtx* ctx, vku16 flags) { return confl_open_at(ctx, flags, vk_root_path(CONFL_LOG_PATH).c_str()); }

// Closes what ctx held first, so ctx->fd must be negative or an open descriptor on entry. Readers
// share the lock, a writer holds it alone, and either waits for it here and keeps it until
// confl_close. On failure ctx stays closed.
int confl_open_at(ConfLogCtx* ctx, vku16 flags, const char* path) {
  confl_close(ctx);
  if ((flags & (CONFL_OPEN_READ | CONFL_OPEN_WRITE)) == 0) return -1;
  int fd = -1;
  if ((flags & CONFL_OPEN_WRITE) == 0) {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_SH) != 0) {
      ::close(fd);
      return -2;
    }
    // A missing log is created, and the context then counts as a writer.
    if (fd < 0 && errno == ENOENT) flags |= CONFL_OPEN_WRITE;
  }
  if ((flags & CONFL_OPEN_WRITE) != 0 && fd < 0) {
    // O_APPEND sends each write to the end of the file, although confl_get_next moves the file
    // position.
    fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      return -2;
    }
  }
  if (fd < 0) return -2;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size % kRegLen != 0 || st.st_size / kRegLen > UINT32_MAX) {
    ::close(fd);
    return -3;
  }
  vku32 n = static_cast<vku32>(st.st_size / kRegLen);
  if (n > 0) {
    ConfLReg last;
    if (read_reg_at(fd, n - 1, &last) != 0) {
      ::close(fd);
      return -4;
    }
    ctx->prevReg = last;
  }
  ctx->fd = fd;
  ctx->flags = flags;
  ctx->nRegs = n;
  // Counts the records confl_get_next has yet to return; while it is above 0, prevReg holds the
  // record at index offset - 1.
  ctx->offset = n;
  return 0;
}

void confl_close(ConfLogCtx* ctx) {
  if (ctx->fd < 0) return;
  ::fsync(ctx->fd);
  ::close(ctx->fd);
  ctx->fd = -1;
}

// Hands out prevReg and reads the record before it ahead. With 3 records, the first call returns
// index 2, reads index 1 and lowers offset to 2; the fourth call returns -2.
int confl_get_next(ConfLogCtx* ctx, ConfLReg* reg) {
  if (ctx->fd < 0) return -1;
  if (ctx->offset == 0) return -2;
  *reg = ctx->prevReg;
  if (ctx->offset == 1) {
    ctx->offset = 0;
    return 0;
  }
  if (::lseek(ctx->fd, static_cast<off_t>(ctx->offset - 2) * kRegLen, SEEK_SET) < 0) return -3;
  ConfLReg earlier;
  if (::read(ctx->fd, &earlier, sizeof earlier) != kRegLen) return -4;
  ctx->prevReg = earlier;
  ctx->offset--;
  return 0;
}

// Walks from the current position towards older records, using them up. -1 means the newest record
// is older than ver, -2 that the walk ended without finding it. Open errors are lowered by 100 and
// read errors by 200, so an open's -3 becomes -103.
int confl_get_ver(ConfLogCtx* ctx, vku32 ver, ConfLReg* p_reg) {
  if (ctx->fd >= 0 && ctx->prevReg.version < ver) {
    // Records appended since the open are only seen through a new open.
    vku16 flags = ctx->flags;
    confl_close(ctx);
    int r = confl_open(ctx, flags);
    if (r != 0) return r - 100;
    // nRegs is tested first because opening an empty log leaves prevReg as it was.
    if (ctx->nRegs == 0 || ctx->prevReg.version < ver) return -1;
  }
  for (;;) {
    ConfLReg reg;
    int r = confl_get_next(ctx, &reg);
    if (r == -2) return -2;
    if (r != 0) return r - 200;
    if (reg.version == ver) {
      *p_reg = reg;
      return 0;
    }
  }
}

// Joins the sets of the versions above fromV up to toV: from 5 to 8 it takes versions 8, 7 and 6.
int confl_get_delta(ConfLogCtx* ctx, vku32 fromV, vku32 toV, ConfLSet* delta) {
  if (fromV >= toV) return -1;
  // More than 16 versions apart, every bit is set and the log is not read.
  if (toV - fromV > 16) {
    std::memset(delta, 0xFF, sizeof *delta);
    return 0;
  }
  std::memset(delta, 0, sizeof *delta);
  ConfLReg reg;
  int r = confl_get_ver(ctx, toV, &reg);
  if (r != 0) return r - 1000;
  for (;;) {
    if (reg.version <= fromV) return 0;
    for (int i = 0; i < 6; ++i) delta->d[i] |= reg.confs.d[i];
    r = confl_get_next(ctx, &reg);
    if (r == -2) return 0;
    if (r != 0) return r - 2000;
  }
}

int confl_add_reg(ConfLogCtx* ctx, const ConfLReg* reg) {
  if (ctx->fd < 0 || (ctx->flags & CONFL_OPEN_WRITE) == 0) return -2;
  ctx->prevReg = *reg;
  confl_calc_auth(&ctx->prevReg, ctx->prevReg.auth);
  if (::write(ctx->fd, &ctx->prevReg, sizeof ctx->prevReg) != kRegLen) {
    // A part of a record would leave a log that no open accepts any more.
    (void)!::ftruncate(ctx->fd, static_cast<off_t>(ctx->nRegs) * kRegLen);
    return -1;
  }
  ctx->nRegs++;
  // The walk restarts at the new record, which prevReg already holds.
  ctx->offset = ctx->nRegs;
  return 0;
}
