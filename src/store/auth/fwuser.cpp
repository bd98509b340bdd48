/*
 * Keeps the administrator records on disk as an array of fixed-size structs. Adding and deleting
 * load the whole table into a vector, change it there, save it through a temporary file and then
 * report the change. Level -1 marks a deleted record, which lookups and listings treat as absent
 * until it is overwritten or compacted away. fw_get_next_user walks the file through one
 * descriptor shared by the process; compact_user and fw_recebe_users close it, so a walk in
 * progress starts over.
 */
#include "store/auth/fwuser.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/crypto/md5.h"
#include "runtime/crypto/wipe.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/confl/clfwadminlog.h"

namespace {

// Far more administrators than any firewall has; a larger file is refused
// rather than read.
constexpr size_t kMaxFileBytes = sizeof(tipo_usuario) * 100000;

// The process-wide iterator of fw_get_next_user.
int iter_fd = -1;

// The descriptor is both the iterator's state and its position: -1 makes the next fw_get_next_user
// open the file again from its first record.
void reset_iterator() {
  if (iter_fd >= 0) ::close(iter_fd);
  iter_fd = -1;
}

// One slot per thread, shared by fw_get_user and fw_get_next_user: a result of either is
// overwritten by the next result of the other.
tipo_usuario* result_slot() {
  static thread_local tipo_usuario slot;
  return &slot;
}

void terminate(tipo_usuario* u) {
  u->login[sizeof u->login - 1] = '\0';
  u->nome[sizeof u->nome - 1] = '\0';
}

// Stored logins end by byte 14, so a longer argument differs there at the latest and cannot match
// on its first 14 characters.
bool same_login_nocase(const tipo_usuario& u, const char* login) {
  return strncasecmp(u.login, login, sizeof u.login) == 0;
}

// The records of the file: 0; 1 it cannot be read (missing included, with
// `*missing` set).
int load(std::vector<tipo_usuario>* out, bool* missing = nullptr) {
  out->clear();
  std::string bytes;
  int rc = vk_read_bounded(vk_root_path(FW_USERS_FILE), kMaxFileBytes, &bytes);
  // errno is looked at before any other call can change it. A file over the size limit is a
  // failure but not a missing file.
  if (missing != nullptr) *missing = rc == -1 && errno == ENOENT;
  if (rc != 0) return 1;
  fwuser_parse(bytes.data(), bytes.size(), out);
  return 0;
}

// Replaces the file atomically with `recs`, with `mode`, `uid` and `gid`.
// 0; -1 the new file not created; -2 not written or not put in place.
int save(const std::vector<tipo_usuario>& recs, mode_t mode, uid_t uid, gid_t gid) {
  // The fields fill the 72 bytes without padding (1 + 15 + 40 + 16), so the vector's memory is
  // already the file's image.
  std::string data(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(tipo_usuario));
  VkTempSave ts;
  int rc = vk_tempsave_write(&ts, vk_root_path(FW_USERS_FILE), data, mode, uid, gid);
  // This copy holds every password digest, so it is wiped whether or not the write worked.
  vk_wipe(data.data(), data.size());
  if (rc != 0) return rc;
  int c = vk_tempsave_commit(&ts);
  // -3: in place, only the directory sync failed.
  return c == 0 || c == -3 ? 0 : -2;
}

// Saves keeping the mode and owner the file has now (0640 root:daemon for a
// new one).  0 or 1.
int save_keeping(const std::vector<tipo_usuario>& recs) {
  struct stat st;
  mode_t mode = 0640;
  uid_t uid = 0;
  gid_t gid = 0;
  if (::stat(vk_root_path(FW_USERS_FILE).c_str(), &st) == 0) {
    // Keeps the permission bits and drops the file type that st_mode also carries.
    mode = st.st_mode & 07777;
    uid = st.st_uid;
    gid = st.st_gid;
  } else if (vk_lookup_gid("daemon", &gid) != 0) {
    gid = 0;
  }
  return save(recs, mode, uid, gid) == 0 ? 0 : 1;
}

}  // namespace

void fwuser_parse(const void* buf, size_t len, std::vector<tipo_usuario>* out) {
  out->clear();
  VkCursor c(buf, len);
  tipo_usuario u;
  // 150 bytes give two records; the 6 left over do not fill a third and end the loop.
  while (c.get(&u)) {
    terminate(&u);
    out->push_back(u);
  }
}

tipo_usuario* fw_get_user(const char* login) {
  if (login == nullptr) return nullptr;
  std::vector<tipo_usuario> recs;
  if (load(&recs) != 0) return nullptr;
  for (const tipo_usuario& u : recs) {
    if (!same_login_nocase(u, login)) continue;
    // The search ends at the first match even when it is deleted, the same record that fw_add_user
    // would overwrite and fw_del_user would refuse.
    if (u.nivel == -1) return nullptr;
    *result_slot() = u;
    return result_slot();
  }
  return nullptr;
}

tipo_usuario* fw_get_next_user() {
  if (iter_fd < 0) {
    iter_fd = ::open(vk_root_path(FW_USERS_FILE).c_str(), O_RDONLY | O_CLOEXEC);
    if (iter_fd < 0) return nullptr;
  }
  for (;;) {
    vku8 raw[sizeof(tipo_usuario)];
    size_t got = 0;
    // A read may return part of a record, so pieces are gathered up to 72 bytes. End of file and a
    // read error both leave fewer, which parses to no record and ends the walk.
    while (got < sizeof raw) {
      ssize_t n = ::read(iter_fd, raw + got, sizeof raw - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    std::vector<tipo_usuario> one;
    fwuser_parse(raw, got, &one);
    if (one.empty()) {
      reset_iterator();
      return nullptr;
    }
    if (one[0].nivel == -1) continue;
    *result_slot() = one[0];
    return result_slot();
  }
}

int fw_add_user(int hash, tipo_usuario* usuario, vku32 lockNum) {
  if (usuario == nullptr) return 1;
  if (hash == 0) {
    // The password text may fill all 16 bytes without a terminator.
    size_t n = strnlen(reinterpret_cast<const char*>(usuario->hash), sizeof usuario->hash);
    // Hashing in place works because MD5Update has taken in the text before MD5Final writes the
    // digest over it. This happens before the file is loaded, so the caller's record is changed
    // even when the call later fails.
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, usuario->hash, static_cast<vku32>(n));
    MD5Final(usuario->hash, &ctx);
  }
  tipo_usuario rec = *usuario;
  terminate(&rec);
  std::vector<tipo_usuario> recs;
  bool missing = false;
  // A missing file starts an empty table. After any other failure the save would replace the
  // existing list with this single record, so it stops here.
  if (load(&recs, &missing) != 0 && !missing) return 1;
  bool placed = false;
  for (tipo_usuario& u : recs) {
    if (same_login_nocase(u, rec.login)) {
      u = rec;
      placed = true;
      break;
    }
  }
  if (!placed) recs.push_back(rec);
  int rc = save_keeping(recs);
  vk_wipe(recs.data(), recs.size() * sizeof(tipo_usuario));
  if (rc != 0) return 1;
  // The new table is already in place here: 2 means saved but not reported, so the change is not
  // undone.
  return confl_conf_changed_ex(CONFL_ADMIN, lockNum, -1) == 0 ? 0 : 2;
}

int fw_del_user(const char* login, vku32 lockNum) {
  if (login == nullptr) return 1;
  std::vector<tipo_usuario> recs;
  if (load(&recs) != 0) return 1;
  for (tipo_usuario& u : recs) {
    if (!same_login_nocase(u, login)) continue;
    if (u.nivel == -1) return 1;
    // The record keeps its place and login, so adding the same login later reuses it instead of
    // appending another.
    u.nivel = -1;
    std::memset(u.nome, 0, sizeof u.nome);
    std::memset(u.hash, 0, sizeof u.hash);
    if (save_keeping(recs) != 0) return 1;
    return confl_conf_changed_ex(CONFL_ADMIN, lockNum, -1) == 0 ? 0 : 2;
  }
  return 1;
}

int compact_user() {
  // An iterator left open would go on reading the replaced file, since a rename does not move an
  // open descriptor to the new one.
  reset_iterator();
  // A temporary file left by an older interrupted rewrite.
  ::unlink(vk_root_path(FW_USERS_TMP).c_str());
  std::vector<tipo_usuario> recs;
  if (load(&recs) != 0) return 1;
  std::vector<tipo_usuario> kept;
  for (const tipo_usuario& u : recs)
    if (u.nivel != -1) kept.push_back(u);
  // Equal counts mean nothing was deleted, and the file is left untouched.
  if (kept.size() == recs.size()) return 0;
  return save_keeping(kept);
}

int fw_recebe_users(void** dados, int* t_dados) {
  if (dados == nullptr || t_dados == nullptr) return -1;
  *dados = nullptr;
  *t_dados = 0;
  reset_iterator();
  std::vector<tipo_usuario> recs;
  // Only a missing file means no administrators; one that cannot be read
  // must not pass for an empty list.
  bool missing = false;
  if (load(&recs, &missing) != 0) return missing ? 0 : -3;
  std::vector<User_def> out;
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    if (it->nivel == -1) continue;
    // Value-initialised so that the fields not set below, the link to the next record among them,
    // are zero.
    User_def d{};
    d.admin = it->nivel;
    std::memcpy(d.name, it->nome, sizeof d.name);
    std::memcpy(d.login, it->login, sizeof d.login);
    std::memcpy(d.pass, it->hash, sizeof d.pass);
    d.pass_flag = 2;
    out.push_back(d);
  }
  if (out.empty()) return 0;
  // At most 100000 records pass load, so the total is at most 8400000 bytes and fits the int
  // length given back.
  size_t bytes = out.size() * sizeof(User_def);
  void* buf = std::malloc(bytes);
  if (buf == nullptr) return -2;
  std::memcpy(buf, out.data(), bytes);
  *dados = buf;
  *t_dados = static_cast<int>(bytes);
  return 0;
}

int fw_grava_users(const void* dados, int t_dados, vku32 lockNum) {
  if (t_dados == 0) {
    ::unlink(vk_root_path(FW_USERS_FILE).c_str());
    return 0;
  }
  // The size is cast to int so that the remainder is taken in signed arithmetic. With 84-byte
  // records, 168 bytes are two records and 170 are refused before anything is written.
  if (t_dados < 0 || dados == nullptr || t_dados % static_cast<int>(sizeof(User_def)) != 0) return -1;
  std::vector<tipo_usuario> recs;
  VkCursor c(dados, static_cast<size_t>(t_dados));
  User_def d;
  while (c.get(&d)) {
    tipo_usuario u{};
    u.nivel = static_cast<signed char>(d.admin);
    // At most 14 bytes go into a zeroed field, so the login stays terminated; the name is cut the
    // same way at 39. The digest is binary and is copied whole.
    std::memcpy(u.login, d.login, strnlen(d.login, sizeof u.login - 1));
    std::memcpy(u.nome, d.name, strnlen(d.name, sizeof u.nome - 1));
    std::memcpy(u.hash, d.pass, sizeof u.hash);
    recs.push_back(u);
  }
  gid_t gid = 0;
  if (vk_lookup_gid("daemon", &gid) != 0) gid = 0;
  // Unlike save_keeping, a full replacement sets mode and owner afresh, whatever the present file
  // has.
  int rc = save(recs, 0640, 0, gid);
  vk_wipe(recs.data(), recs.size() * sizeof(tipo_usuario));
  if (rc == -1) return -2;
  if (rc != 0) return -3;
  return confl_conf_changed_ex(CONFL_ADMIN, lockNum, -1) == 0 ? 0 : -4;
}

User_def* fw_search_user(const char* login, User_def* user_def, int user_size) {
  if (login == nullptr || user_def == nullptr) return nullptr;
  // Comparing lengths first keeps "ana" from matching "anabel", and keeps memcmp inside the field,
  // since a login over 15 bytes can equal no field's length.
  const size_t n = std::strlen(login);
  // A login of all 15 bytes has no terminator: compare within the field.
  for (int i = 0; i < user_size; ++i)
    if (strnlen(user_def[i].login, sizeof user_def[i].login) == n && std::memcmp(user_def[i].login, login, n) == 0)
      return &user_def[i];
  return nullptr;
}
