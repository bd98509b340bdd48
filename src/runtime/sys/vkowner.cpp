#include "runtime/sys/vkowner.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// Runs one of the *_r lookups with a buffer that grows while it is too small.
template <typename Rec, typename Fn>
bool lookup_r(const char* name, Rec* rec, Fn fn) {
  if (name == nullptr || *name == '\0') return false;
  std::vector<char> buf(4096);
  for (;;) {
    Rec* found = nullptr;
    int rc = fn(name, rec, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

// The supplementary groups of `user` with `gid` added.  Empty on failure.
// Gives the process exactly the groups of `user`, so a process that drops to
// it keeps none of root's.  Skips the call when they are already in place,
// which lets an unprivileged process "switch" to itself.
int set_user_groups(const char* user, gid_t gid) {
  std::vector<gid_t> want = vk_user_groups(user, gid);
  if (want.empty()) return -1;
  int have_n = getgroups(0, nullptr);
  if (have_n >= 0) {
    std::vector<gid_t> have(static_cast<size_t>(have_n));
    if (getgroups(have_n, have.data()) == have_n) {
      std::vector<gid_t> a = want;
      std::sort(a.begin(), a.end());
      a.erase(std::unique(a.begin(), a.end()), a.end());
      std::sort(have.begin(), have.end());
      have.erase(std::unique(have.begin(), have.end()), have.end());
      if (a == have) return 0;
    }
  }
  return setgroups(want.size(), want.data());
}

}  // namespace

std::vector<gid_t> vk_user_groups(const char* user, gid_t gid) {
  int n = 32;
  for (int tries = 0; tries < 8; ++tries) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    int want = n;
    if (getgrouplist(user, gid, groups.data(), &want) >= 0) {
      groups.resize(static_cast<size_t>(want));
      return groups;
    }
    if (want <= n) break;
    n = want;
  }
  return {};
}

int vk_lookup_uid(const char* user, uid_t* uid) {
  struct passwd pw;
  if (!lookup_r(user, &pw, getpwnam_r)) return 1;
  if (uid != nullptr) *uid = pw.pw_uid;
  return 0;
}

int vk_lookup_gid(const char* group, gid_t* gid) {
  struct group gr;
  if (!lookup_r(group, &gr, getgrnam_r)) return 1;
  if (gid != nullptr) *gid = gr.gr_gid;
  return 0;
}

int fw_chown(const char* path, const char* user, const char* group) {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (user != nullptr && *user != '\0' && vk_lookup_uid(user, &uid) != 0) return 1;
  if (group != nullptr && *group != '\0' && vk_lookup_gid(group, &gid) != 0) return 1;
  if (path == nullptr) return -1;
  return chown(path, uid, gid) == 0 ? 0 : -1;
}

int fw_setugid(const char* user, const char* group) {
  uid_t uid;
  gid_t gid;
  if (vk_lookup_uid(user, &uid) != 0 || vk_lookup_gid(group, &gid) != 0) return 1;
  // Groups first: once the user id is gone the process may not change them.
  if (set_user_groups(user, gid) != 0) return 1;
  if (setresgid(gid, gid, gid) != 0) return 1;
  if (setresuid(uid, uid, uid) != 0) return 1;
  return 0;
}

int fw_seteugid(const char* user, const char* group) {
  uid_t uid;
  gid_t gid;
  if (vk_lookup_uid(user, &uid) != 0 || vk_lookup_gid(group, &gid) != 0) return 1;
  // Setting the supplementary groups needs an effective root: before the
  // switch when we have it now, after it when we are switching back to root.
  const bool privileged_now = geteuid() == 0;
  if (privileged_now && set_user_groups(user, gid) != 0) return 1;
  if (setegid(gid) != 0 || seteuid(uid) != 0) return 1;
  if (!privileged_now && set_user_groups(user, gid) != 0) return 1;
  return 0;
}

int fw_setgid(const char* group) {
  gid_t gid;
  if (vk_lookup_gid(group, &gid) != 0) return 1;
  return setgid(gid) == 0 ? 0 : 1;
}
