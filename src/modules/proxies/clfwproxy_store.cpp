/*
 * Saves and loads the proxies' configurations by description, so that a unit brings only its
 * serialiser or parser. A save takes the unit's lock if it has one, has the serialiser fill a
 * payload and writes that in the unit's form; with the lock released, it records the change and
 * signals the daemons. A load locks only where the description asks for it, then reads the main
 * file and after it the companion. Failed saves return the description's codes or the serialiser's
 * own; a load returns a ProxyLoad, with the main reader's code in `raw`.
 */
#include "modules/proxies/clfwproxy_store.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "modules/common/clfwgzstream.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"

// Every unit writes through a unique temporary file beside its target rather
// than a fixed temporary name: the SMTP, POP3 and IMAP stores all live in
// one directory and several of them take no lock, so two saves sharing one
// temporary name could rename each other's half-written file into place.
const ProxyStoreDesc kFtpStore{.file = "/vekmar/config/firewall/contextos.ftp",
                               .form = ProxyForm::gz_container,
                               .mode = 0640,
                               .root_daemon = true,
                               .lock = "/vekmar/bin/firewall/run/ftp.lock",
                               .lock_reader = true,
                               .tag = CONFL_FTP,
                               .lock_failed = 1,
                               .create_failed = 1,
                               .write_failed = 1,
                               .refused = 2};
// Both files must exist for a load to succeed: the result of reading acesso.telnet becomes the
// result of the load, so a missing companion makes the whole configuration count as missing.
const ProxyStoreDesc kTelnetStore{.file = "/vekmar/config/firewall/contextos.telnet",
                                  .companion = "/vekmar/config/firewall/acesso.telnet",
                                  .form = ProxyForm::raw,
                                  .mode = 0640,
                                  .root_daemon = true,
                                  .lock = "/vekmar/bin/firewall/run/telnet.lock",
                                  .lock_reader = true,
                                  .tag = CONFL_TELNET,
                                  .lock_failed = 1,
                                  .create_failed = 1,
                                  .write_failed = 1,
                                  .refused = 2};
// Mode 0660 with root:daemon lets the daemon group write this file as well, where the 0640 units
// only let it read.
const ProxyStoreDesc kSmtpStore{.file = "/vekmar/config/firewall/contextos-600.smtp",
                                .form = ProxyForm::gz_stream,
                                .mode = 0660,
                                .root_daemon = true,
                                .lock = "/vekmar/bin/firewall/fwmailproxd",
                                .lock_on = VkLockOn::program_file,
                                .tag = CONFL_SMTP,
                                .daemon = "fwlearnd",
                                .sig = SIGUSR1,
                                .lock_failed = 1,
                                .create_failed = 1,
                                .write_failed = 1,
                                .refused = 2};
// Readers lock too, because rules belong to contexts by position alone: a reader between the two
// renames of a save would pair new contexts with old rules. Without root_daemon both files keep
// the writer's ids, and mode 0600 shuts out everyone else.
const ProxyStoreDesc kPop3Store{.file = "/vekmar/config/firewall/contextos-500.pop3",
                                .companion = "/vekmar/config/firewall/filtros-450.pop3",
                                .form = ProxyForm::raw,
                                .mode = 0600,
                                .root_daemon = false,
                                .lock = "/vekmar/bin/firewall/fwpopproxd",
                                .lock_on = VkLockOn::program_file,
                                .lock_reader = true,
                                .tag = CONFL_POP3,
                                .lock_failed = 1,
                                .create_failed = 1,
                                .write_failed = 1,
                                .refused = 2};
// With no lock, two saves may overlap; each renames a whole file into place and the later rename
// wins. A lock_failed code is not needed, since take_lock succeeds at once here.
const ProxyStoreDesc kImapStore{.file = "/vekmar/config/firewall/contextos.imap",
                                .form = ProxyForm::gz_container,
                                .mode = 0640,
                                .root_daemon = true,
                                .tag = CONFL_IMAP,
                                .daemon = "fwmailboxd",
                                .sig = SIGHUP,
                                .create_failed = -1,
                                .write_failed = -2,
                                .refused = -4};
const ProxyStoreDesc kSocksStore{.file = "/vekmar/config/firewall/parametros.socks",
                                 .form = ProxyForm::raw,
                                 .mode = 0640,
                                 .root_daemon = true,
                                 .tag = CONFL_SOCKS,
                                 .daemon = "fwrelayd",
                                 .sig = SIGHUP,
                                 .create_failed = 1,
                                 .write_failed = 1,
                                 .refused = 2};
// A refusal keeps the change log's own error readable: a log result of -3 comes back as -1000 + -3
// = -1003, clear of the file codes -1 and -3.
const ProxyStoreDesc kPmapStore{.file = "/vekmar/config/firewall/contextos-pmap.510",
                                .form = ProxyForm::raw,
                                .mode = 0640,
                                .root_daemon = true,
                                .tag = CONFL_PMAP,
                                .create_failed = -1,
                                .write_failed = -3,
                                .refused = -1000,
                                .refused_adds_error = true};
// With signal_first the daemon is signalled even when the change log then refuses the entry and
// the save returns -4.
const ProxyStoreDesc kDceRpcStore{.file = "/vekmar/config/firewall/dcerpc.contextos",
                                  .form = ProxyForm::gz_container,
                                  .mode = 0640,
                                  .root_daemon = true,
                                  .tag = CONFL_DCE_RPC,
                                  .daemon = "fwrpcproxd",
                                  .sig = SIGHUP,
                                  .signal_first = true,
                                  .create_failed = -1,
                                  .write_failed = -2,
                                  .refused = -4};
// The SSL contexts and the applet portal share one temporary name on the
// appliance; the unique temporary files above let their saves overlap.
const ProxyStoreDesc kSslStore{.file = "/vekmar/config/firewall/contextos_ssl.gz",
                               .form = ProxyForm::gz_stream,
                               .mode = 0600,
                               .root_daemon = false,
                               .tag = CONFL_SSL,
                               .daemon = "fwtlsproxd",
                               .sig = SIGHUP,
                               .create_failed = -2,
                               .write_failed = -3,
                               .refused = -4};
// One save tells two daemons, each with its own signal. SIGIO by default ends a process that does
// not handle it, while SIGWINCH is ignored by default.
const ProxyStoreDesc kSslAppletStore{.file = "/vekmar/config/firewall/applet_ssl.gz",
                                     .form = ProxyForm::gz_container,
                                     .mode = 0640,
                                     .root_daemon = true,
                                     .tag = CONFL_SSL_APPLET,
                                     .daemon = "fwtlsproxd",
                                     .sig = SIGWINCH,
                                     .daemon2 = "fwwebproxd",
                                     .sig2 = SIGIO,
                                     .signal_first = true,
                                     .create_failed = -1,
                                     .write_failed = -2,
                                     .refused = -4};

namespace {

// An id of -1 is what chown takes as "leave this id alone", so a default Owner changes nothing.
struct Owner {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// root:daemon for the units that give their files to the daemon group; an
// unknown name leaves that id as the writer's, as fw_chown does.
Owner owner_of(const ProxyStoreDesc& d) {
  Owner o;
  if (!d.root_daemon) return o;
  // The id is set back after a failed lookup, so nothing the call may have left in it is used;
  // user and group fall back independently.
  if (vk_lookup_uid("root", &o.uid) != 0) o.uid = static_cast<uid_t>(-1);
  if (vk_lookup_gid("daemon", &o.gid) != 0) o.gid = static_cast<gid_t>(-1);
  return o;
}

// The unit's lock into `lock`: false when the unit has one and it was not
// taken.
bool take_lock(const ProxyStoreDesc& d, std::optional<VkLockFile>* lock) {
  if (d.lock == nullptr) return true;
  // The lock is built inside the caller's optional and so lives until the caller's scope ends. The
  // optional is filled even when the lock was not obtained, so callers must go by the returned
  // value, not by has_value().
  lock->emplace(vk_root_path(d.lock), true, d.lock_on, kProxyLockWaitMs);
  return (*lock)->held();
}

// The raw form: every file to its temporary file first, then each renamed
// into place, so a failure before the renames leaves the old set whole.
int write_raw(const ProxyStoreDesc& d, const ProxyPayload& p, const Owner& o) {
  VkTempSave main;
  VkTempSave companion;
  int rc = vk_tempsave_write(&main, vk_root_path(d.file), p.main, d.mode, o.uid, o.gid);
  if (rc == 0 && d.companion != nullptr)
    rc = vk_tempsave_write(&companion, vk_root_path(d.companion), p.companion, d.mode, o.uid, o.gid);
  // From the temporary-file step, -1 is reported as create_failed and any other failure as
  // write_failed; no rename has happened yet.
  if (rc != 0) return rc == -1 ? d.create_failed : d.write_failed;
  // The main file goes first, so for a moment the new main file stands beside the old companion.
  // Readers that need a matching pair depend on the unit's lock for this.
  if (vk_tempsave_commit(&main) == -2) return d.write_failed;
  if (d.companion != nullptr && vk_tempsave_commit(&companion) == -2) return d.write_failed;
  return 0;
}

// The results of the signals are not looked at, so a daemon that cannot be signalled does not turn
// a finished save into a failure.
void tell_daemon(const ProxyStoreDesc& d) {
  if (d.daemon != nullptr) send_signal(vk_pid_file_path(d.daemon).c_str(), d.sig);
  if (d.daemon2 != nullptr) send_signal(vk_pid_file_path(d.daemon2).c_str(), d.sig2);
}

ProxyLoad read_raw(const char* sys_path, std::string* out, int* raw) {
  *raw = vk_read_bounded(vk_root_path(sys_path), kProxyMaxFileBytes, out);
  // An empty file is a successful read of an empty text, not a missing configuration.
  if (*raw == 0) return ProxyLoad::ok;
  // errno tells a missing file from one that cannot be opened, so no other call may come between
  // the read and this test.
  if (*raw == -1) return errno == ENOENT ? ProxyLoad::missing : ProxyLoad::open_failed;
  return ProxyLoad::read_failed;
}

ProxyLoad read_main(const ProxyStoreDesc& d, std::string* out, int* raw) {
  const std::string path = vk_root_path(d.file);
  switch (d.form) {
    case ProxyForm::gz_container: {
      char* buf = nullptr;
      int len = 0;
      // Cleared because -1 is split by errno below: an ENOENT left over from an earlier call could
      // otherwise make another failure look like a missing file, and so like an empty
      // configuration.
      errno = 0;
      *raw = load_gz_file(path.c_str(), &buf, &len);
      if (*raw == -1) return errno == ENOENT ? ProxyLoad::missing : ProxyLoad::open_failed;
      // The finer code stays in `raw` for units that hand it to their callers, as FTP and IMAP do;
      // -4 is singled out as lack of memory.
      if (*raw != 0) return *raw == -4 ? ProxyLoad::no_memory : ProxyLoad::read_failed;
      std::unique_ptr<char, decltype(&std::free)> hold(buf, std::free);
      if (len > 0) out->assign(buf, static_cast<size_t>(len));
      return ProxyLoad::ok;
    }
    case ProxyForm::gz_stream: {
      char* buf = nullptr;
      size_t len = 0;
      *raw = clfw_gzstream_load(path.c_str(), kProxyMaxFileBytes, &buf, &len);
      // Taken over before the result is examined, so the buffer is freed on every path below; a
      // null pointer is simply not freed.
      std::unique_ptr<char, decltype(&std::free)> hold(buf, std::free);
      switch (*raw) {
        case CLFWGZS_OK:
          if (len > 0) out->assign(buf, len);
          return ProxyLoad::ok;
        case CLFWGZS_MISSING:
          return ProxyLoad::missing;
        case CLFWGZS_OPEN:
          return ProxyLoad::open_failed;
        case CLFWGZS_NO_MEMORY:
          return ProxyLoad::no_memory;
        // Damaged and oversized streams end up here, with the remaining stream errors.
        default:
          return ProxyLoad::read_failed;
      }
    }
    case ProxyForm::raw:
      return read_raw(d.file, out, raw);
  }
  return ProxyLoad::read_failed;
}

}  // namespace

// Takes no lock, records nothing and signals nobody; proxy_store_save does these around it, and
// any other caller has to see to them itself.
int proxy_store_write(const ProxyStoreDesc& d, const ProxyPayload& p) {
  const Owner o = owner_of(d);
  const std::string path = vk_root_path(d.file);
  switch (d.form) {
    case ProxyForm::gz_container: {
      // Naming the target as the temporary path makes the container's save
      // use a unique temporary file beside it.
      const int rc = save_gz_file(path.c_str(), path.c_str(), d.mode, p.main.data(), static_cast<int>(p.main.size()));
      if (rc != 0) return rc == -1 ? d.create_failed : d.write_failed;
      // The container's save is given no owner, so `o` is not used in this form: mode and owner
      // are set by path once the file is in place. The other two forms pass the ids along with the
      // write.
      chmod(path.c_str(), d.mode);
      if (d.root_daemon) fw_chown(path.c_str(), "root", "daemon");
      return 0;
    }
    case ProxyForm::gz_stream: {
      const int rc = clfw_gzstream_save(path.c_str(), p.main.data(), p.main.size(), d.mode, o.uid, o.gid);
      if (rc == CLFWGZS_OK) return 0;
      return rc == CLFWGZS_OPEN ? d.create_failed : d.write_failed;
    }
    case ProxyForm::raw:
      return write_raw(d, p, o);
  }
  return d.write_failed;
}

// The inner block ends the lock before the change log and the signals, so a daemon that rereads
// its file on the signal does not find this save's lock still held.
int proxy_store_save(const ProxyStoreDesc& d, vku32 lockNum, const std::function<int(ProxyPayload*)>& serialise) {
  {
    std::optional<VkLockFile> lock;
    if (!take_lock(d, &lock)) return d.lock_failed;
    ProxyPayload payload;
    // The serialiser runs under the lock and before any file is touched; its non-zero result is
    // returned as it is, with the old files kept.
    const int packed = serialise(&payload);
    if (packed != 0) return packed;
    const int written = proxy_store_write(d, payload);
    if (written != 0) return written;
  }
  if (d.signal_first) tell_daemon(d);
  const int logged = confl_conf_changed_ex(d.tag, lockNum, -1);
  // The new file is already in place at this point. Unless signal_first is set, returning here
  // also leaves the daemon without its signal.
  if (logged != 0) return d.refused + (d.refused_adds_error ? logged : 0);
  if (!d.signal_first) tell_daemon(d);
  return 0;
}

ProxyLoad proxy_store_load(const ProxyStoreDesc& d, ProxyPayload* out, int* raw) {
  *out = ProxyPayload{};
  *raw = 0;
  std::optional<VkLockFile> lock;
  // `raw` is still 0 here, so a caller that returns `raw` for failures must handle `locked` first,
  // as fw_recebe_ftp does, or it would report success.
  if (d.lock_reader && !take_lock(d, &lock)) return ProxyLoad::locked;
  const ProxyLoad main = read_main(d, &out->main, raw);
  if (main != ProxyLoad::ok || d.companion == nullptr) return main;
  int companion_raw = 0;
  // The companion's code goes into a local, so `raw` speaks for the main file only and shows
  // success even when this read fails. The main text is then already in `out`, so callers must
  // test the returned ProxyLoad before using the payload.
  return read_raw(d.companion, &out->companion, &companion_raw);
}
