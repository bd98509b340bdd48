/*
 * Loads, saves and caches the local accounts and makes and checks their password hashes. Lookups
 * go through fw_recebe_fw_pwd, which answers from the cache when it is loaded and otherwise has
 * read_table lock, read and unpack the file. Saving packs the table, replaces the file under the
 * same lock and then announces the change. It does not touch the cache, so a process that has one
 * loaded sees the new table only after fw_pwd_update_cache.
 */
#include "store/auth/clfwuser.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/engine/recdoc.h"
#include "runtime/crypto/md5.h"
#include "runtime/crypto/wipe.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"
#include "store/confl/clfwadminlog.h"

namespace {

constexpr size_t kSaltLen = 4;
constexpr size_t kHashTextLen = kSaltLen + 2 * MD5_DIGEST_LEN;  // 36

fw_pwd* pwd_cache = nullptr;
// A size of 0 means not loaded; a size above 0 goes with an array that this file owns.
int pwd_cache_size = 0;

// The exclusive lock on users.lock for the life of the object.
struct PwdLock : VkLockFile {
  PwdLock() : VkLockFile(vk_root_path(FW_PWD_LOCK_FILE), true) {}
};

// Reads the file under the lock into a new array.
int read_table(fw_pwd** pwd, int* table_size) {
  // Declared first and so destroyed last: the lock outlives the descriptor and the buffer.
  PwdLock lock;
  if (!lock.held()) return -2;
  int fd = ::open(vk_root_path(FW_PWD_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  // The outputs are not touched on this path or for an empty file, so callers set them to NULL and
  // 0 beforehand.
  if (fd < 0) return 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // The length is later passed as an int, and one more byte is needed for the terminator.
  if (::fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > INT32_MAX - 1) return -3;
  size_t len = static_cast<size_t>(st.st_size);
  if (len == 0) return 0;
  char* buf = static_cast<char*>(std::malloc(len + 1));
  if (buf == nullptr) return -4;
  struct Freer {
    char* p;
    ~Freer() { std::free(p); }
  } freer{buf};
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes means the file ended before the size found by fstat, which counts as an
    // incomplete read.
    if (n <= 0) return -3;
    got += static_cast<size_t>(n);
  }
  buf[len] = '\0';
  int rc = desempacota_fw_pwd(buf, static_cast<int>(len), pwd, table_size);
  if (rc == REC_OUT_OF_MEMORY) return -4;
  return rc == REC_OK ? 0 : -5;
}

}  // namespace

int fw_recebe_fw_pwd(fw_pwd** pwd, int* table_size) {
  if (pwd == nullptr || table_size == nullptr) return -1;
  *pwd = nullptr;
  *table_size = 0;
  if (pwd_cache_size > 0) {
    *pwd = pwd_cache;
    *table_size = pwd_cache_size;
    return 0;
  }
  return read_table(pwd, table_size);
}

int fw_grava_fw_pwd(const fw_pwd* pwd, int table_size, vku32 lockNum) {
  char* buf = nullptr;
  int len = 0;
  if (empacota_fw_pwd(&buf, &len, pwd, table_size) != REC_OK) return 3;
  int rc = fw_grava_fw_pwd_empacotado(buf, len, lockNum);
  std::free(buf);
  return rc;
}

int fw_grava_fw_pwd_empacotado(const char* buf, int buf_size, vku32 lockNum) {
  if (buf_size < 0 || (buf == nullptr && buf_size != 0)) return 1;
  {
    PwdLock lock;
    if (!lock.held()) return 1;
    if (vk_save_file(vk_root_path(FW_PWD_FILE).c_str(), buf, static_cast<size_t>(buf_size), 0640, "root", "daemon") !=
        0)
      return 1;
  }
  // The lock ended with the block above, so a process told of the change can take it to read the
  // file.
  if (confl_conf_changed_ex(CONFL_LOCAL_USERS, lockNum, -1) != 0) return 2;
  clfwverify_avisa_auth_local();
  return 0;
}

int fw_get_pwd(fw_pwd* pwd, const char* login) {
  if (pwd == nullptr) return -1;
  pwd->login[0] = '\0';
  if (login == nullptr) return 2;
  fw_pwd* table = nullptr;
  int n = 0;
  int rc = fw_recebe_fw_pwd(&table, &n);
  if (rc != 0) return rc;
  int found = 2;
  for (int i = 0; i < n; ++i) {
    // strncmp alone would accept a longer login that agrees with a full field, hence the length
    // test. The loop does not stop at a match, so the last of several equal logins wins.
    if (strncmp(table[i].login, login, sizeof table[i].login) == 0 && strlen(login) < sizeof table[i].login) {
      *pwd = table[i];
      found = 0;
    }
  }
  // The cache stays with the process; only an array made for this call is freed.
  if (table != pwd_cache) std::free(table);
  return found;
}

const char* fw_pwd_crypt(const char* senha, const char* salt) {
  // The text takes 36 characters and a terminator. Clearing the whole buffer first supplies the
  // terminator and makes the early return an empty text.
  static thread_local char out[48];
  std::memset(out, 0, sizeof out);
  if (senha == nullptr || salt == nullptr || strnlen(salt, kSaltLen) < kSaltLen) return out;
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, salt, kSaltLen);
  MD5Update(&ctx, senha, static_cast<vku32>(strlen(senha)));
  vku8 digest[MD5_DIGEST_LEN];
  MD5Final(digest, &ctx);
  static const char hex[] = "0123456789abcdef";
  std::memcpy(out, salt, kSaltLen);
  for (size_t i = 0; i < MD5_DIGEST_LEN; ++i) {
    // The high half of each byte comes first: 0x3f gives "3" and then "f".
    out[kSaltLen + 2 * i] = hex[digest[i] >> 4];
    out[kSaltLen + 2 * i + 1] = hex[digest[i] & 15];
  }
  vk_wipe(digest, sizeof digest);
  return out;
}

bool fw_pwd_check(const char* senha, const fw_pwd* pwd) {
  // The exact length also guarantees that the comparison below stays inside both texts.
  if (senha == nullptr || pwd == nullptr || strnlen(pwd->pass, sizeof pwd->pass) != kHashTextLen) return false;
  // The stored text begins with its salt, so hashing with it repeats the original computation and
  // yields the same 36 characters for the right password.
  const char* h = fw_pwd_crypt(senha, pwd->pass);
  return h[0] != '\0' && CRYPTO_memcmp(h, pwd->pass, kHashTextLen) == 0;
}

int fw_pwd_init_cache() {
  if (pwd_cache_size > 0) return 0;
  fw_pwd* table = nullptr;
  int n = 0;
  if (read_table(&table, &n) != 0) return -6;
  if (n == 0) {
    std::free(table);
    return 0;
  }
  pwd_cache = table;
  pwd_cache_size = n;
  return 0;
}

int fw_pwd_update_cache() {
  // The old cache goes before the new table is read. After a failed reload the cache is therefore
  // empty, and lookups read the file again.
  fw_pwd_clear_cache();
  fw_pwd* table = nullptr;
  int n = 0;
  int rc = read_table(&table, &n);
  if (rc != 0 || n == 0) {
    std::free(table);
    return rc;
  }
  pwd_cache = table;
  pwd_cache_size = n;
  return 0;
}

void fw_pwd_clear_cache() {
  // The wipe needs the old size, so it comes before the reset. Table pointers that
  // fw_recebe_fw_pwd gave out from the cache are invalid after this function.
  if (pwd_cache != nullptr) vk_wipe(pwd_cache, sizeof(fw_pwd) * static_cast<size_t>(pwd_cache_size));
  std::free(pwd_cache);
  pwd_cache = nullptr;
  pwd_cache_size = 0;
}
