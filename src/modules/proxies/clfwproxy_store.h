// The one load and save path of the proxy context stores, driven by one
// description per unit (clfwproxy_store.cpp).  A unit's own code packs and
// unpacks; what lies between (lock, file form, temporary file, mode and
// owner, change log, signal) is done here from the unit's row.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "runtime/sys/vkpidfile.h"
#include "runtime/types/vktypes.h"
#include "store/confl/clfwadminlog.h"

// How a unit's main file holds its bytes.
enum class ProxyForm {
  gz_container,  // save_gz_file's container: a length, then the document
  gz_stream,     // a plain gzip stream of the document
  raw,           // the bytes as they are (XML text, binary images)
};

struct ProxyStoreDesc {
  const char* file;                 // system path of the main file
  const char* companion = nullptr;  // system path of a second file replaced with it
  ProxyForm form;
  mode_t mode;
  bool root_daemon;  // owner root:daemon; otherwise the writer's own
  // The lock: a lock file in the run directory or a proxy's program file
  // (system path); null for none.  Readers take it too when `lock_reader`.
  const char* lock = nullptr;
  VkLockOn lock_on = VkLockOn::lock_file;
  bool lock_reader = false;
  ConfLTag tag;
  const char* daemon = nullptr;  // told after a save
  int sig = 0;
  const char* daemon2 = nullptr;  // a second daemon told after the first
  int sig2 = 0;
  bool signal_first = false;  // signalled before the change is recorded (so also when it is refused)
  // Results: the lock not taken; the temporary file not created; a later
  // write step failed; the change log refused (its own error added when
  // `refused_adds_error`).
  int lock_failed = 0;
  int create_failed;
  int write_failed;
  int refused;
  bool refused_adds_error = false;
};

extern const ProxyStoreDesc kFtpStore;
extern const ProxyStoreDesc kTelnetStore;
extern const ProxyStoreDesc kSmtpStore;
extern const ProxyStoreDesc kPop3Store;
extern const ProxyStoreDesc kImapStore;
extern const ProxyStoreDesc kSocksStore;
extern const ProxyStoreDesc kPmapStore;
extern const ProxyStoreDesc kDceRpcStore;
extern const ProxyStoreDesc kSslStore;
extern const ProxyStoreDesc kSslAppletStore;

// How long a save or load waits for a unit's lock, in milliseconds.
constexpr long kProxyLockWaitMs = 3000;
// The largest document or image file a reader takes.
constexpr size_t kProxyMaxFileBytes = 64u << 20;

// What a save writes: the main file's bytes and, for a unit with a
// companion file, the companion's.
struct ProxyPayload {
  std::string main;
  std::string companion;
};

// Locks (when the unit has a lock), calls `serialise` (its non-zero result
// is returned as it stands), writes the file(s) in the unit's form, records
// the change and signals.  0 or one of the row's codes.
int proxy_store_save(const ProxyStoreDesc& d, vku32 lockNum, const std::function<int(ProxyPayload*)>& serialise);

// Writes the file(s) in the unit's form, mode and owner, replacing the old
// ones whole; no lock, change log or signal.  0 or one of the row's codes.
int proxy_store_write(const ProxyStoreDesc& d, const ProxyPayload& p);

// What a load found.
enum class ProxyLoad {
  ok,           // bytes read (the companion too, for a unit that has one)
  missing,      // the main file, or the companion, does not exist
  locked,       // the lock was not taken
  open_failed,  // not opened for another reason
  read_failed,  // a read error, damaged or cut data, or more than kProxyMaxFileBytes
  no_memory,
};

// Takes the reader's lock (when the unit locks its readers) and reads the
// main file (inflated for the gzip forms) and the companion, all while the
// lock is held.  `raw` gets the form's own reader result (load_gz_file's
// code for the container).
ProxyLoad proxy_store_load(const ProxyStoreDesc& d, ProxyPayload* out, int* raw);

// Keeps the context whose id is `n_ctx` and frees the others; false (and
// no list) when none has it.
template <typename T, typename Free>
bool proxy_select_ctx(T** head, int n_ctx, T* T::*link, Free release) {
  T* keep = nullptr;
  T** at = head;
  while (*at != nullptr) {
    if (keep == nullptr && static_cast<int>((*at)->id) == n_ctx) {
      keep = *at;
      *at = keep->*link;
      keep->*link = nullptr;
    } else {
      at = &((*at)->*link);
    }
  }
  release(*head);
  *head = keep;
  return keep != nullptr;
}
