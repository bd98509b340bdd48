/*
 * Keeps a growable array of socket paths and sends a datagram to each when an address gains or
 * loses a session. init_notify_addrs comes first, as it supplies the lock that the other list
 * operations check for. Changes to the array take the write side, while a round of notifications
 * holds the read side to its end, so no path is freed while it is being sent to.
 */
#include "personad/fwpersonad_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "personad/fwpersonad_rwlock.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksetting.h"

namespace {

// Under either side of the lock.
bool registered(const FwpNotifyAddrs* list, const char* path) {
  for (vku32 i = 0; i < list->n_registered_addrs; ++i)
    if (std::strcmp(list->notify_addrs[i], path) == 0) return true;
  return false;
}

}  // namespace

unsigned fwpersonad_read_notify_max() {
  return static_cast<unsigned>(
      vk_setting_number(FWPERSONAD_NFY_MAX_FILE, FWPERSONAD_NFY_MAX_DEFAULT, 1, FWPERSONAD_NFY_MAX_LIMIT));
}

int init_notify_addrs(FwpNotifyAddrs* list, pthread_rwlock_t* lock, vku32 max_paths) {
  if (list == nullptr || lock == nullptr || max_paths == 0) return -1;
  list->lock = lock;
  list->max_paths = max_paths;
  list->notify_addrs = static_cast<char**>(std::calloc(FWPERSONAD_NFY_GROW, sizeof(char*)));
  if (list->notify_addrs == nullptr) return -1;
  list->n_registered_addrs = 0;
  list->n_notify_addrs = FWPERSONAD_NFY_GROW;
  return 0;
}

// The lock itself is left to the caller. With the array null and both counts zero, a second call
// frees nothing.
void free_notify_addrs(FwpNotifyAddrs* list) {
  if (list == nullptr || list->lock == nullptr) return;
  RwWriteLock w(list->lock);
  for (vku32 i = 0; i < list->n_registered_addrs; ++i) std::free(list->notify_addrs[i]);
  std::free(list->notify_addrs);
  list->notify_addrs = nullptr;
  list->n_registered_addrs = list->n_notify_addrs = 0;
}

int add_unixpath(FwpNotifyAddrs* list, const char* path) {
  if (list == nullptr || list->lock == nullptr || path == nullptr || path[0] == '\0') return -1;
  // The length must leave room for the terminator; send_addr_notifications copies the path into
  // sun_path relying on this check.
  if (std::strlen(path) >= sizeof(sockaddr_un{}.sun_path)) return -1;
  {
    // The block ends the read hold before the write side is taken; asking for it while still
    // holding the read side would deadlock the thread.
    RwReadLock r(list->lock);
    if (registered(list, path)) return 0;
  }
  // From here on, each exit that does not store the copy must free it.
  char* copy = strdup(path);
  if (copy == nullptr) return -1;
  RwWriteLock w(list->lock);
  // Another thread may have registered it between the two holds.
  if (registered(list, path)) {
    std::free(copy);
    return 0;
  }
  // Tested after the duplicate check, so a path already registered still gives 0 on a full list.
  if (list->n_registered_addrs >= list->max_paths) {
    std::free(copy);
    return -1;
  }
  if (list->n_registered_addrs == list->n_notify_addrs) {
    const vku32 cap = list->n_notify_addrs + FWPERSONAD_NFY_GROW;
    // The result goes to a separate pointer because a failed realloc leaves the old array valid.
    // With 16 of 16 entries used, cap is 32.
    auto* grown = static_cast<char**>(std::realloc(list->notify_addrs, cap * sizeof(char*)));
    if (grown == nullptr) {
      std::free(copy);
      return -1;
    }
    list->notify_addrs = grown;
    list->n_notify_addrs = cap;
  }
  list->notify_addrs[list->n_registered_addrs++] = copy;
  return 0;
}

int rm_unixpath(FwpNotifyAddrs* list, const char* path) {
  if (list == nullptr || list->lock == nullptr || path == nullptr) return -1;
  RwWriteLock w(list->lock);
  for (vku32 i = 0; i < list->n_registered_addrs; ++i) {
    if (std::strcmp(list->notify_addrs[i], path) != 0) continue;
    std::free(list->notify_addrs[i]);
    // Removing index 1 of 4 moves 4 - 1 - 1 = 2 pointers down; removing the last moves none. The
    // capacity stays as it was.
    std::memmove(&list->notify_addrs[i], &list->notify_addrs[i + 1],
                 (list->n_registered_addrs - i - 1) * sizeof(char*));
    --list->n_registered_addrs;
    break;
  }
  return 0;
}

void send_addr_notifications(FwpNotifyAddrs* list, int added, vku32 ip, const char* profile) {
  if (list == nullptr || list->lock == nullptr || profile == nullptr) return;
  // Zeroing the whole record clears the padding that is sent with it and supplies the profile's
  // terminator, as at most 63 bytes are copied in.
  fwpersonad_addr_nfy nfy{};
  nfy.added = added != 0 ? 1 : 0;
  nfy.ip = ip;
  std::memcpy(nfy.profile, profile, strnlen(profile, sizeof nfy.profile - 1));

  // Every login and logout comes here, most often with nobody listening:
  // no socket is made for nobody.
  RwReadLock r(list->lock);
  if (list->n_registered_addrs == 0) return;
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  for (vku32 i = 0; i < list->n_registered_addrs; ++i) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminator is not copied; the zeroed address already provides it.
    std::memcpy(a.sun_path, list->notify_addrs[i], std::strlen(list->notify_addrs[i]));
    (void)::sendto(s, &nfy, sizeof nfy, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  ::close(s);
}
