/*
 * Turns the stored OpenVPN instances into the files that OpenVPN and the network scripts read, and
 * packs or replaces the whole OpenVPN directory as a zip archive. An instance's name gives its
 * directory, device and log names, so it is checked before a path is built from it. Addresses are
 * not stored in the instance: they are looked up by name in the entity table. An incoming archive
 * is checked, extracted into a staging directory and renamed into place, with the interface files
 * removed before and made again afterwards.
 */
#include "modules/openvpn/clfwvpnlink.h"

#include <arpa/inet.h>
#include <minizip/unzip.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "records/engine/recdoc.h"
#include "records/system/fwvpnlink_msg.h"
#include "runtime/sys/vkdir.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"
#include "runtime/zip/vkzip.h"
#include "runtime/zip/zippath.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/vktcpip/vktcpipt.h"
#include "store/vktcpip/vkutil.h"

namespace {

// The ciphers an instance's `cipher` index names.
constexpr const char* kCiphers[] = {"BF-CBC",       "DES-CBC",     "RC2-CBC",     "DES-EDE-CBC",
                                    "DES-EDE3-CBC", "DESX-CBC",    "RC2-40-CBC",  "CAST5-CBC",
                                    "RC2-64-CBC",   "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
constexpr size_t kNCiphers = sizeof kCiphers / sizeof kCiphers[0];

// A field may fill its 16 bytes without a terminating zero, so the search for the end is bounded.
std::string name_of(const char (&field)[16]) { return std::string(field, strnlen(field, sizeof field)); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had, so the copy is limited to the 511
  // characters that fit; longer text is cut.
  return n < 0 ? std::string() : std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

std::string instance_dir(const std::string& name) {
  return vk_root_path(format("/etc/openvpn/%s", name.c_str()).c_str());
}

std::string ifcfg_path(const std::string& dev) {
  return vk_root_path(format("%s/ifcfg-%s", OPENVPN_IFCFG_DIR, dev.c_str()).c_str());
}

// Linux interface names hold at most 15 characters; this gives at most 13. Names that agree in
// their first ten characters share a device: headquarters1 and headquarters2 both give
// tunheadquarte.
std::string device_of(const std::string& name) { return format("tun%.10s", name.c_str()); }

// One word of the OpenVPN configuration: the file's reader splits lines at
// blanks and takes quotes, backslashes, "#" and ";" as syntax.
bool plain_word(const char* text, size_t size) {
  const size_t n = strnlen(text, size);
  // A length equal to the size means that the field has no terminating zero.
  if (n == 0 || n == size) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lower bound drops blanks and control characters, the upper one DEL and every byte beyond
    // ASCII.
    if (c <= ' ' || c >= 0x7f || std::strchr("\"'\\#;", c) != nullptr) return false;
  }
  return true;
}

// The address text of a host or network entity, when it is one of the
// family's well-formed addresses.
std::string ent_addr(const Entity* e) {
  // Anything but an IPv6 host is read through the `net` member, so callers must pass only hosts
  // and IPv4 networks.
  const bool v6 = e->type == ENT_IPV6_HOST;
  const char* field = v6 ? e->u.net_ipv6.ipv6 : e->u.net.ip;
  const std::string text(field, strnlen(field, v6 ? sizeof e->u.net_ipv6.ipv6 : sizeof e->u.net.ip));
  unsigned char bin[16];
  // inet_pton gives 1 only for a complete address of that family. Other text becomes an empty
  // string, which callers take as no address.
  return inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bin) == 1 ? text : std::string();
}

std::string ent_mask(const Entity* e) {
  const std::string text(e->u.net.mask, strnlen(e->u.net.mask, sizeof e->u.net.mask));
  unsigned char bin[4];
  return inet_pton(AF_INET, text.c_str(), bin) == 1 ? text : std::string();
}

// Holds the entity array for one scope. `loaded` tells a failed read from an empty table, and
// copying is forbidden because two copies would release the same array.
struct EntTable {
  Entity* ents = nullptr;
  int count = 0;
  bool loaded = false;
  EntTable() { loaded = fw_recebe_entity(&ents, &count) == 0; }
  ~EntTable() { fw_destroy_ents(ents, count); }
  EntTable(const EntTable&) = delete;
  EntTable& operator=(const EntTable&) = delete;
  const Entity* find(const char* name, size_t size) const {
    // The name may come from a field without a terminating zero, so it is copied into a zeroed
    // key, cut to ENT_NAME_SIZE - 1 bytes.
    char key[ENT_NAME_SIZE] = {};
    std::memcpy(key, name, std::min<size_t>(strnlen(name, size), ENT_NAME_SIZE - 1));
    return loaded ? fw_procura_entity_bin(ents, count, key) : nullptr;
  }
};

// Starts empty and releases its list on every way out of the scope, including a load that failed.
struct InstanceList {
  openvpn_instance_list l{};
  ~InstanceList() { libera_openvpn_instances(&l); }
};

bool is_host(const Entity* e) { return e != nullptr && (e->type == ENT_HOST || e->type == ENT_IPV6_HOST); }

// The lines that the entity table gives: the tunnel's two ends, then a route
// per remote network that is an IPv4 host or network.
std::string entity_lines(const openvpn_instance* inst) {
  const EntTable t;
  // An unreadable table gives no lines; conf_text then writes the rest of the configuration
  // without them.
  if (!t.loaded) return "";
  std::string out;
  const Entity* local = t.find(inst->local_address, sizeof inst->local_address);
  const Entity* remote = t.find(inst->remote_address, sizeof inst->remote_address);
  // Both ends must be hosts of one family. A missing entity or a mix of IPv4 and IPv6 leaves out
  // the address line.
  if (is_host(local) && remote != nullptr && local->type == remote->type) {
    const std::string l = ent_addr(local), r = ent_addr(remote);
    // OpenVPN takes IPv6 tunnel ends only from their own option.
    if (!l.empty() && !r.empty())
      out += format("%s %s %s\n", local->type == ENT_HOST ? "ifconfig" : "ifconfig-ipv6", l.c_str(), r.c_str());
  }
  for (const openvpn_remote_net* n = inst->remote_nets.first; n != nullptr; n = n->next) {
    const Entity* e = t.find(n->network_name, sizeof n->network_name);
    if (e == nullptr || (e->type != ENT_HOST && e->type != ENT_NETWORK)) continue;
    const std::string addr = ent_addr(e);
    const std::string mask = e->type == ENT_HOST ? "255.255.255.255" : ent_mask(e);
    if (!addr.empty() && !mask.empty()) out += format("route %s %s\n", addr.c_str(), mask.c_str());
  }
  return out;
}

bool instance_ok(const openvpn_instance* inst) {
  // conf_text uses the cipher as an index into kCiphers without a test of its own, so an index
  // past the table has to stop here.
  if (!clfwvpnlink_name_ok(inst->name) || inst->cipher >= kNCiphers) return false;
  // Flag 1 marks the end that connects out. Only that end writes "remote" lines, so only its peers
  // are checked: the first is required, the other two may be empty.
  if ((inst->flags & 1) == 0) return true;
  if (!plain_word(inst->remote_peer_1, sizeof inst->remote_peer_1)) return false;
  for (const auto* peer : {inst->remote_peer_2, inst->remote_peer_3})
    if (peer[0] != '\0' && !plain_word(peer, sizeof inst->remote_peer_2)) return false;
  return true;
}

// Expects an instance that passed instance_ok, since the cipher index and the peer texts are used
// here as they stand.
std::string conf_text(const openvpn_instance* inst) {
  const std::string name = name_of(inst->name);
  std::string out;
  if (inst->flags & 1) {
    for (const auto* peer : {inst->remote_peer_1, inst->remote_peer_2, inst->remote_peer_3})
      if (peer[0] != '\0') out += format("remote %.*s\n", static_cast<int>(sizeof inst->remote_peer_1), peer);
  }
  out += entity_lines(inst);
  // Flag 2 selects TCP and flag 1 then picks the end: flags 3 give tcp-client, 2 tcp-server, and 0
  // or 1 udp.
  out += (inst->flags & 2) ? ((inst->flags & 1) ? "proto tcp-client\n" : "proto tcp-server\n") : "proto udp\n";
  out += format("dev %s\n", device_of(name).c_str());
  out += "dev-type tun\n";
  out += format("port %d\n", inst->port);
  if (inst->flags & 4) out += "comp-lzo\n";
  // The paths inside the text are plain system paths, without the sandbox root that this code adds
  // to the files it opens itself.
  out += format("secret /etc/openvpn/%s/static.key\n", name.c_str());
  out += format("keepalive %d %d\n", inst->ping_interval, inst->ping_timeout);
  out += "float\npersist-tun\npersist-key\nverb 4\n";
  out += format("status /var/log/openvpn/%s-status.log\n", name.c_str());
  out += format("log /var/log/openvpn/%s.log\n", name.c_str());
  out += "plugin /usr/lib/openvpn/plugins/fwvpnlink_plugin.so\n";
  out += format("writepid /var/run/openvpn-%s.pid\n", name.c_str());
  out += "daemon\n";
  out += format("cipher %s\n", kCiphers[inst->cipher]);
  return out;
}

// A directory that is one (not a link to one), made with 0755 when missing.
bool own_dir(const std::string& path) {
  // mkdir reports EEXIST for a plain file or a link too, so lstat, which does not follow links,
  // decides what really stands there.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Zip's "made by" host number of Unix: only then do the upper 16 bits of the
// external attributes hold the file's mode.
constexpr int kZipHostUnix = 3;

bool member_ok(const char* name, const unz_file_info64& info) {
  // The closing slash matters: without it a folder whose name merely begins like the expected one
  // would pass.
  const std::string prefix = std::string(OPENVPN_ZIP_FOLDER) + "/";
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || vkzip_name_refused(name)) return false;
  // The upper byte of the version names the host system: 0x0314 shifted by 8 gives 3, Unix. For
  // other hosts the upper attribute bits are not read as a mode.
  if ((info.version >> 8) != kZipHostUnix) return true;
  // Attributes 0xA1FF0000 give mode 0120777, a symbolic link, which is refused, as devices and
  // sockets are. Type 0 means that no file type was recorded.
  const mode_t mode = static_cast<mode_t>(info.external_fa >> 16);
  const mode_t type = mode & S_IFMT;
  return type == 0 || type == S_IFREG || type == S_IFDIR;
}

// A fresh directory only root can enter, beside /etc/openvpn so that the
// final rename stays on one file system.
std::string make_stage() {
  std::string tmpl = vk_root_path("/etc/.openvpn_stage.XXXXXX");
  // mkdtemp writes the chosen name over the X's in the string itself and makes the directory with
  // mode 0700.
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// Puts the extracted tree in place of the live one: 0, or -1 with the live
// tree as it was.
int swap_in(const std::string& staged, const std::string& live, const std::string& old) {
  struct stat st {};
  // An archive without the expected folder fails here, before the live tree is moved.
  if (lstat(staged.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  // rename cannot replace a directory that still has entries, so setting the live tree aside would
  // fail if an old copy remained.
  removePathRecursive(old.c_str());  // a left-over of an interrupted run
  const bool had_live = lstat(live.c_str(), &st) == 0;
  if (had_live && rename(live.c_str(), old.c_str()) != 0) return -1;
  if (rename(staged.c_str(), live.c_str()) != 0) {
    // The new tree did not get its place, so the old one goes back under the live name.
    if (had_live) rename(old.c_str(), live.c_str());
    return -1;
  }
  // The old tree is deleted only once the new one stands in its place.
  if (had_live) removePathRecursive(old.c_str());
  return 0;
}

}  // namespace

int clfwvpnlink_name_ok(const char* name) {
  if (name == nullptr) return 0;
  const size_t n = strnlen(name, 16);
  // A name has 1 to 15 characters, which leaves room for the zero in a 16-byte field. The dot is
  // allowed below, so "." and "..", which would lead out of the instance's own directory, are
  // refused by themselves.
  if (n == 0 || n == 16 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return 0;
  }
  return 1;
}

// `dev` must have room for 16 bytes.
void clfwvpnlink_device(const openvpn_instance* inst, char* dev) {
  std::snprintf(dev, 16, "%s", device_of(name_of(inst->name)).c_str());
}

int clfwvpnlink_load_conf(openvpn_instance_list* list) {
  if (list == nullptr) return -3;
  char* raw = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(OPENVPN_STORE).c_str(), &raw, &len);
  // Saved at once, because later calls may change errno before it is tested.
  const int err = errno;
  std::unique_ptr<char, decltype(&std::free)> text(raw, &std::free);
  // A missing store means no instances. The list is left as it was passed in, so callers start
  // with an empty one.
  if (rc == -1 && err == ENOENT) return 0;
  if (rc != 0) return rc;
  return desempacota_openvpn_instances(text.get(), len, list) == 0 ? 0 : -1;
}

int clfwvpnlink_save_conf(const openvpn_instance_list* list, int lockNum) {
  const std::string path = vk_root_path(OPENVPN_STORE);
  // No list at all removes the store, and one already gone counts as success. A list without
  // instances is different: it goes on to the packer.
  if (list == nullptr) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
  // Two instances on one device could never run side by side.
  std::set<std::string> devices;
  // insert() reports false for a device already in the set. The whole list is checked before
  // anything is written, so a refusal leaves the store unchanged.
  for (const openvpn_instance* i = list->first; i != nullptr; i = i->next)
    if (!clfwvpnlink_name_ok(i->name) || !devices.insert(device_of(name_of(i->name))).second) return -3;
  char* text = nullptr;
  int len = 0;
  if (empacota_openvpn_instances(&text, &len, list) != 0 || text == nullptr) {
    RecDoc::_xmlFree(text);
    return -1;
  }
  const int saved = save_gz_file(path.c_str(), vk_root_path(OPENVPN_STORE_TEMP).c_str(), 0640, text, len);
  RecDoc::_xmlFree(text);
  if (saved != 0) return -2;
  fw_chown(path.c_str(), "root", "daemon");
  // The new store is already in place here, so a nonzero result from the change log does not mean
  // that the old one was kept.
  return confl_conf_changed_ex(CONFL_OPENVPN_CONF, static_cast<vku32>(lockNum), -1);
}

int clfwvpnlink_parse_conf(const openvpn_instance* inst) {
  if (inst == nullptr || !instance_ok(inst)) return -2;
  const std::string name = name_of(inst->name);
  const std::string dir = instance_dir(name);
  // The parent comes first, since mkdir makes only one level.
  if (!own_dir(vk_root_path(OPENVPN_CONF_DIR)) || !own_dir(dir)) return -1;
  const std::string text = conf_text(inst);
  const std::string file = dir + "/" + name + ".conf";
  return vk_save_file(file.c_str(), text.data(), text.size(), 0640, "root", "daemon") == 0 ? 0 : -1;
}

int clfwvpnlink_create_ifcfg(const openvpn_instance* inst, const Entity* local) {
  if (inst == nullptr || local == nullptr) return -1;
  if (!clfwvpnlink_name_ok(inst->name) || !is_host(local)) return -2;
  const std::string addr = ent_addr(local);
  if (addr.empty()) return -2;
  const std::string dev = device_of(name_of(inst->name));
  const std::string path = ifcfg_path(dev);
  // The keys are set over those of the existing file, so keys not named below are kept.
  vkutil_list list{};
  // An unreadable old file is replaced: every key that matters is set here.
  if (vkutil_read_file(path.c_str(), &list) != 0) vkutil_free_list(&list);
  const std::pair<const char*, const char*> keys[] = {
      {"DEVICE", dev.c_str()},        {"USERCTL", "no"},        {"ONBOOT", "no"},
      {"VK_CLUSTER_MONITOR", "no"},   {"VK_OPENVPN_DEV", "up"}, {"IPADDR", addr.c_str()},
      {"NETMASK", "255.255.255.255"}, {"MTU", "1400"},          {"POINTOPOINT", ""},
  };
  int rc = 0;
  // After the first failure the remaining keys are skipped and the file is not saved; the list is
  // freed either way.
  for (const auto& [key, value] : keys)
    if (rc == 0 && vkutil_modify_tag(&list, key, value) != 0) rc = -3;
  if (rc == 0 && vkutil_save_file(path.c_str(), &list) != 0) rc = -3;
  vkutil_free_list(&list);
  return rc;
}

int clfwvpnlink_create_ifcfgs() {
  const EntTable t;
  if (!t.loaded) return -1;
  InstanceList list;
  if (clfwvpnlink_load_conf(&list.l) != 0) return -1;
  int rc = 0;
  for (const openvpn_instance* i = list.l.first; i != nullptr; i = i->next) {
    const Entity* local = t.find(i->local_address, sizeof i->local_address);
    // An instance whose local entity is missing or is not a host gets no file, and this is not
    // counted as an error.
    if (!is_host(local)) continue;
    // One failure does not stop the loop. Only -3, a file that could not be prepared or saved,
    // reaches the caller; an instance refused with -2 is passed over.
    if (clfwvpnlink_create_ifcfg(i, local) == -3) rc = -3;
  }
  return rc;
}

int clfwvpnlink_remove_ifcfg(const char* name) {
  if (!clfwvpnlink_name_ok(name)) return -1;
  const std::string whole(name, strnlen(name, 16));
  unlink(ifcfg_path(device_of(whole)).c_str());
  // A longer name has two spellings, cut and whole: headquarters1 removes both ifcfg-tunheadquarte
  // and ifcfg-tunheadquarters1. A file that does not exist is no error.
  if (whole.size() > 10) unlink(ifcfg_path("tun" + whole).c_str());
  return 0;
}

int clfwvpnlink_remove_ifcfgs() {
  InstanceList list;
  if (clfwvpnlink_load_conf(&list.l) != 0) return -1;
  for (const openvpn_instance* i = list.l.first; i != nullptr; i = i->next)
    if (clfwvpnlink_name_ok(i->name)) clfwvpnlink_remove_ifcfg(i->name);
  return 0;
}

int create_openvpn_dir_zip() {
  const std::string archive = vk_root_path(OPENVPN_CONF_ZIP);
  const std::string dir = vk_root_path(OPENVPN_CONF_DIR);
  void* ctx = nullptr;
  int rc = 0;
  if (initZipCtx(&ctx, archive.c_str()) != 0)
    rc = 1;
  else if (compactZipDir(ctx, dir.c_str(), OPENVPN_ZIP_FOLDER) != 0)
    rc = 2;
  else if (endZipFileWrapper(ctx) != 0)
    rc = 3;
  // Reached whichever step failed, so the context is given back on every path.
  deleteZipFileWrapper(ctx);
  return rc;
}

// Reads only the archive's directory and extracts nothing. A single refused member refuses the
// whole archive with -2; -1 means that the archive or an entry could not be read.
int openvpn_zip_check(const char* archive) {
  zlib_filefunc64_def ff;
  vkzip_file_functions(&ff);
  unzFile uf = unzOpen2_64(archive, &ff);
  if (uf == nullptr) return -1;
  int rc = 0;
  for (int r = unzGoToFirstFile(uf); r == UNZ_OK; r = unzGoToNextFile(uf)) {
    char name[VKZIP_MAX_NAME];
    unz_file_info64 info{};
    // size_filename is the name's full length. A name that does not fit would be checked in a cut
    // form that differs from the one extracted, so it ends the check.
    if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        info.size_filename >= sizeof name) {
      rc = -1;
      break;
    }
    if (!member_ok(name, info)) {
      rc = -2;
      break;
    }
  }
  unzClose(uf);
  return rc;
}

int replace_openvpn_conf_dir(const char* archive) {
  struct stat st {};
  if (archive == nullptr || stat(archive, &st) != 0) return 1;
  clfwvpnlink_remove_ifcfgs();
  int rc = 2;
  const std::string stage = make_stage();
  if (!stage.empty()) {
    // The order carries the guarantee: nothing is extracted before the check passes, and the live
    // tree is not touched before the extraction has succeeded.
    if (openvpn_zip_check(archive) == 0 && unzipFileWrapper(archive, (stage + "/").c_str(), 0) == 0 &&
        swap_in(stage + "/" + OPENVPN_ZIP_FOLDER, vk_root_path(OPENVPN_CONF_DIR), vk_root_path(OPENVPN_OLD_DIR)) == 0) {
      // The mark only keeps a packed directory from being empty, so it is not left in the
      // installed tree.
      unlink(vk_root_path(OPENVPN_EMPTY_MARK).c_str());
      rc = 0;
    }
    // After a successful swap the tree has already moved out of the stage, so this removes only
    // what is left around it.
    removePathRecursive(stage.c_str());
  }
  // Runs whether or not the swap worked, because the interface files were removed in either case.
  // The archive is deleted in both cases too.
  clfwvpnlink_create_ifcfgs();
  unlink(archive);
  return rc;
}

int load_openvpn_dir_to_buffer(char** buf, int* len) {
  if (buf == nullptr || len == nullptr) return 1;
  *buf = nullptr;
  *len = 0;
  // An empty directory still gives an archive with one member.
  const std::string mark = vk_root_path(OPENVPN_EMPTY_MARK);
  if (access(mark.c_str(), F_OK) != 0) vk_save_file(mark.c_str(), nullptr, 0, 0644, nullptr, nullptr);
  if (create_openvpn_dir_zip() != 0) return 2;
  const std::string archive = vk_root_path(OPENVPN_CONF_ZIP);
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(archive.c_str(), "rb"), &std::fclose);
  int rc = 0;
  struct stat st {};
  if (f == nullptr || fstat(fileno(f.get()), &st) != 0)
    rc = 3;
  else if (st.st_size <= 0)
    rc = 4;
  else if (st.st_size > INT32_MAX)
    rc = 5;
  if (rc == 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    auto* bytes = static_cast<char*>(std::malloc(size));
    if (bytes == nullptr) {
      rc = 5;
    } else if (std::fread(bytes, 1, size, f.get()) != size) {
      std::free(bytes);
      rc = 6;
    } else {
      *buf = bytes;
      *len = static_cast<int>(size);
    }
  }
  f.reset();
  unlink(archive.c_str());
  return rc;
}

int save_openvpn_dir_from_buffer(const char* buf, int len) {
  // An empty buffer means that there is nothing to install: the call succeeds and the live
  // directory stays as it is.
  if (buf == nullptr || len <= 0) return 0;
  const std::string archive = vk_root_path(OPENVPN_CONF_ZIP);
  // The archive can carry the instances' static keys, so its mode lets only the owner read it.
  if (vk_save_file(archive.c_str(), buf, static_cast<size_t>(len), 0600, nullptr, nullptr) != 0) {
    unlink(archive.c_str());
    return 1;
  }
  // The separate failure codes become 2 here, so 1 is left to mean that the archive itself could
  // not be saved.
  return replace_openvpn_conf_dir(archive.c_str()) == 0 ? 0 : 2;
}

int request_openvpn_dir_replication() {
  fwvpnlink_msg msg;
  // The whole structure is sent, so it is zeroed first: otherwise unset fields and padding would
  // carry stray stack bytes.
  std::memset(&msg, 0, sizeof msg);
  msg.id = FWVPNLINK_CLUSTER_REPLICATION;
  SOCKET s = -1;
  const int rc = fwtd_create_dgram_socket(&s, nullptr, vk_root_path(FWVPNLINKD_SOCKET).c_str());
  if (rc == -1) return -1;
  if (rc != 0) return -2;
  const ssize_t sent = send(s, &msg, sizeof msg, 0);
  close(s);
  // Success is the number of bytes sent, not 0, so callers must test for a negative result.
  return sent == static_cast<ssize_t>(sizeof msg) ? static_cast<int>(sent) : -3;
}
