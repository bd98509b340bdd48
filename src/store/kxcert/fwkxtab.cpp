/*
 * Stores and loads the three certificate tables as plain arrays of fixed-size records. Every
 * writer goes through replace_table, which fills a temporary file and renames it over the table
 * under the lock. The negotiation and revocation tables are linked lists in memory and share the
 * list templates, while the CA table is one contiguous array with its own reader. Change reports
 * and signals follow only after the new table is in place.
 */
#include "store/kxcert/fwkxtab.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/confl/clfwadminlog.h"

namespace {

// The first two are paths under the root and share a directory, so the rename stays on one file
// system and swaps the table in one step. The lock is a bare name, resolved in the run directory.
struct Table {
  const char* file;
  const char* temp;
  const char* lock;
};
constexpr Table kNeg{"/vekmar/config/firewall/cert_neg.tab", "/vekmar/config/firewall/cert_neg.tmp", "cert_neg.lock"};
constexpr Table kRev{"/vekmar/config/firewall/cert_rev.tab", "/vekmar/config/firewall/cert_rev.tmp", "cert_rev.lock"};
constexpr Table kCa{"/vekmar/config/firewall/cert_ca.tab", "/vekmar/config/firewall/cert_ca.tmp", "cert_ca.lock"};

// Writes `n` bytes of records to the table's named temporary file and renames
// it over the table, all under the table's lock.  0 or 1.
template <typename Fill>
int replace_table(const Table& t, Fill fill) {
  // Held by a local until the function returns, so the commit at the end still runs under the
  // lock.
  VkLockFile lock(vk_run_file_path(t.lock), true);
  if (!lock.held()) return 1;
  VkTempSave save;
  int fd = vk_tempsave_open(&save, vk_root_path(t.file), vk_root_path(t.temp).c_str(), 0600);
  if (fd < 0) return 1;
  // fchmod sets the mode whatever the umask was. fsync precedes the rename, or a crash could leave
  // the new name on a file whose data never reached the disk.
  bool ok = fchmod(fd, 0600) == 0 && fill(fd) && fsync(fd) == 0;
  ok = safe_close(fd) == 0 && ok;
  if (!ok) {
    vk_tempsave_discard(&save);
    return 1;
  }
  // Of the commit's results only -2 is passed on as a failure.
  return vk_tempsave_commit(&save) == -2 ? 1 : 0;
}

// A list written record by record, each with its link zeroed.
template <typename Rec>
int write_list(const Table& t, const Rec* first) {
  return replace_table(t, [first](int fd) {
    for (const Rec* r = first; r != nullptr; r = r->prox) {
      // The link is cleared in a copy, which leaves the caller's list intact and keeps memory
      // addresses out of the file. An empty list writes nothing and so produces an empty table.
      Rec copy;
      std::memcpy(&copy, r, sizeof copy);
      copy.prox = nullptr;
      if (!vk_write_all(fd, &copy, sizeof copy)) return false;
    }
    return true;
  });
}

template <typename Rec>
void free_list(Rec* r) {
  while (r != nullptr) {
    Rec* next = r->prox;
    std::free(r);
    r = next;
  }
}

// Whole records in file order, linked afresh; a cut last record is ignored.
template <typename Rec>
int read_list(FILE* arq, Rec** out) {
  *out = nullptr;
  Rec* last = nullptr;
  Rec rec;
  // For 928-byte records a 2000-byte file gives two, and the last 144 bytes are dropped.
  while (fread(&rec, 1, sizeof rec, arq) == sizeof rec) {
    Rec* r = static_cast<Rec*>(std::malloc(sizeof rec));
    if (r == nullptr) {
      free_list(*out);
      *out = nullptr;
      return 1;
    }
    std::memcpy(r, &rec, sizeof rec);
    r->prox = nullptr;
    if (last == nullptr)
      *out = r;
    else
      last->prox = r;
    last = r;
  }
  // A short read also ends the loop on an I/O error; the records read so far are then freed, so
  // that a partial list is not taken for the table.
  if (ferror(arq)) {
    free_list(*out);
    *out = nullptr;
    return 1;
  }
  return 0;
}

template <typename Rec>
int read_list_table(const Table& t, Rec** out) {
  *out = nullptr;
  VkLockFile lock(vk_run_file_path(t.lock), true);
  if (!lock.held()) return 1;
  FILE* f = fopen(vk_root_path(t.file).c_str(), "rbe");
  if (f == nullptr) return errno == ENOENT ? 0 : 1;
  int rc = read_list(f, out);
  fclose(f);
  return rc;
}

}  // namespace

int fw_grava_cert_neg(const cert_neg_salva* cert) { return write_list(kNeg, cert); }

int fw_grava_cert_rev(const cert_rev_salva* cert, vku32 lockNum, int sock_conf) {
  if (write_list(kRev, cert) != 0) return 1;
  return confl_conf_changed_ex(CONFL_CERT_REV, lockNum, sock_conf) == 0 ? 0 : 2;
}

int fw_grava_cert_ca(const cert_ca* cert, int size, vku32 lockNum) {
  // A negative size must be stopped before the cast, which would turn it into a huge byte count.
  // Size 0 may come with a null array.
  if (size < 0 || (size > 0 && cert == nullptr)) return 1;
  size_t bytes = static_cast<size_t>(size) * sizeof(cert_ca);
  if (replace_table(kCa, [&](int fd) { return vk_write_all(fd, cert, bytes); }) != 0) return 1;
  if (confl_conf_changed_ex(CONFL_CERT_CA, lockNum, -1) != 0) return 2;
  send_signal(vk_pid_file_path("fwkxd").c_str(), SIGUSR1);
  return 0;
}

int fw_le_cert_neg_from(FILE* arq, cert_neg_salva** cert) { return read_list(arq, cert); }
int fw_le_cert_rev_from(FILE* arq, cert_rev_salva** cert) { return read_list(arq, cert); }

int fw_recebe_cert_neg(cert_neg_salva** cert) { return read_list_table(kNeg, cert); }
int fw_recebe_cert_rev(cert_rev_salva** cert) { return read_list_table(kRev, cert); }

void fw_libera_cert_neg(cert_neg_salva* list) { free_list(list); }
void fw_libera_cert_rev(cert_rev_salva* list) { free_list(list); }

int fw_le_cert_ca_from(FILE* arq, cert_ca** cert, int* size) {
  *cert = nullptr;
  *size = 0;
  if (fseek(arq, 0, SEEK_END) != 0) return 1;
  long len = ftell(arq);
  if (len < 0 || fseek(arq, 0, SEEK_SET) != 0) return 1;
  // Rounds down to whole records: 800 bytes hold two of 358. Measuring by seeking means the stream
  // must be seekable.
  size_t count = static_cast<size_t>(len) / sizeof(cert_ca);
  if (count == 0) return 0;
  // The count is returned as an int.
  if (count > static_cast<size_t>(INT32_MAX)) return 1;
  auto* recs = static_cast<cert_ca*>(std::malloc(count * sizeof(cert_ca)));
  if (recs == nullptr) return 1;
  if (fread(recs, sizeof(cert_ca), count, arq) != count) {
    std::free(recs);
    return 1;
  }
  *cert = recs;
  *size = static_cast<int>(count);
  return 0;
}

int fw_recebe_cert_ca(cert_ca** cert, int* size) {
  *cert = nullptr;
  *size = 0;
  VkLockFile lock(vk_run_file_path(kCa.lock), true);
  if (!lock.held()) return 1;
  FILE* f = fopen(vk_root_path(kCa.file).c_str(), "rbe");
  if (f == nullptr) return errno == ENOENT ? 0 : 1;
  int rc = fw_le_cert_ca_from(f, cert, size);
  fclose(f);
  return rc;
}
