/*
 * Loads the VPN server's settings from an INI file into an FWTD_Conf, builds a new tag list from
 * such a record to write it back, and names the server's files. A read releases the old record,
 * parses the file and takes each count before the numbered sections it refers to. The record owns
 * its arrays, its CA list and one reference to the IPsec part. A step that fails after parsing
 * goes through the common destroy, so the caller is not left with half-built pools. Writing checks
 * names for control characters before they reach the tag list and returns a code for the key that
 * failed.
 */
#include "roamlink/fwtd_conf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkroot.h"

namespace {

constexpr const char* kMain = "Vekmar Vpn Server";
constexpr const char* kConfDir = "/vekmar/config/firewall/";
constexpr const char* kInstallDir = "/vekmar/bin/firewall";

// Holds the address of the list head, not the head itself: the setters can replace the head while
// a list is built, and the destructor releases the list as it stands at scope exit.
struct TagsGuard {
  fwini_tag** tags;
  ~TagsGuard() { fwini_destroy_tags(tags); }
};

// Counts each tag node whatever its name, so the result is an upper bound for the numbered
// sections, not their exact number. read_nets still finds a missing section by its absent keys.
int count_sections(const fwini_tag* tags) {
  int n = 0;
  for (const fwini_tag* t = tags; t != nullptr; t = t->p_next) ++n;
  return n;
}

// Stops at max bytes or at a NUL, so a field without a terminator can be passed. The cast keeps
// bytes from 0x80 up from comparing as negative, and so as control characters.
bool has_control(const char* s, size_t max) {
  for (size_t i = 0; i < max && s[i] != '\0'; ++i)
    if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7f) return true;
  return false;
}

// The getters leave the output alone when the key is absent or does not
// parse, so each field starts from its default.
int get_int(const fwini_tag* tags, const char* tag, const char* key, int def) {
  int v = def;
  if (fwini_get_val_int(tags, tag, key, &v) != FWINI_OK) v = def;
  return v;
}

vku64 get_u64(const fwini_tag* tags, const char* tag, const char* key, vku64 def) {
  vki64 v = 0;
  return fwini_get_val_long(tags, tag, key, &v) == FWINI_OK ? static_cast<vku64>(v) : def;
}

// At most `max` characters of the value, terminated; empty when absent.
void get_text(const fwini_tag* tags, const char* tag, const char* key, char* out, size_t max, const char* def) {
  const char* v = fwini_get_val(tags, tag, key);
  if (v == nullptr) v = def;
  // The terminator goes to out[n], so out needs max + 1 bytes and callers pass the field size less
  // one. For the 13-byte cert_name max is 12, and a 20-character value is cut to 12.
  const size_t n = strnlen(v, max);
  std::memcpy(out, v, n);
  out[n] = '\0';
}

std::string section(const char* prefix, int index) { return std::string(prefix) + "_" + std::to_string(index); }

void free_proposals(IPS_ConfigPh2List* list) {
  IPS_ConfigPh2* p = list->first;
  while (p != nullptr) {
    IPS_ConfigPh2* next = p->next;
    std::free(p);
    p = next;
  }
  list->first = list->last = nullptr;
}

void read_ph1(const fwini_tag* tags, IPS_Config* c) {
  // Defaults for each cipher slot. The first two are filled, which agrees with the default of 2
  // for n_c_algs below.
  static constexpr struct {
    vku32 alg;
    int k_len;
  } kCipher[4] = {{7, 256}, {5, 196}, {0, 0}, {0, 0}};
  IPS_ConfigPh1& p = c->ph1;
  c->local_port = static_cast<vku32>(get_int(tags, kMain, "ipsec_local_port", 4501));
  for (int i = 0; i < 4; ++i) {
    const std::string alg = "c_algs" + std::to_string(i);
    const std::string len = "c_algs_k_len" + std::to_string(i);
    int v = 0;
    // A key length without its algorithm is ignored: the two go together.
    if (fwini_get_val_int(tags, kMain, alg.c_str(), &v) == FWINI_OK) {
      p.c_algs[i] = static_cast<vku32>(v);
      p.c_algs_k_len[i] = get_int(tags, kMain, len.c_str(), kCipher[i].k_len);
    } else {
      p.c_algs[i] = kCipher[i].alg;
      p.c_algs_k_len[i] = kCipher[i].k_len;
    }
  }
  p.n_c_algs = get_int(tags, kMain, "n_c_algs", 2);
  p.h_algs[0] = static_cast<vku32>(get_int(tags, kMain, "h_algs0", 2));
  p.h_algs[1] = static_cast<vku32>(get_int(tags, kMain, "h_algs1", 1));
  p.n_h_algs = get_int(tags, kMain, "n_h_algs", 2);
  p.min_group = get_int(tags, kMain, "min_group", 2);
  p.pref_group = get_int(tags, kMain, "pref_group", 2);
  p.max_kbytes = get_u64(tags, kMain, "max_kbytes", 0);
  p.max_secs = get_u64(tags, kMain, "max_secs", 0);
  p.min_kbytes = get_u64(tags, kMain, "min_kbytes", 0);
  p.min_secs = get_u64(tags, kMain, "min_secs", 0);
  p.pref_kbytes = get_u64(tags, kMain, "pref_kbytes", 0);
  p.pref_secs = get_u64(tags, kMain, "pref_secs", 0);
  c->n_proposalsPh2 = get_int(tags, kMain, "n_proposalsPh2", 1);
}

// The record arrives zeroed, so fields without a key here, such as proto_id and encap_mode, stay
// 0.
void read_ph2(const fwini_tag* tags, const char* tag, IPS_ConfigPh2* p) {
  get_text(tags, tag, "ph2_name", p->name, sizeof p->name - 1, "New Proposal 1");
  p->auth_alg = static_cast<vku32>(get_int(tags, tag, "ph2_auth_alg", 2));
  p->key_len = static_cast<vku32>(get_int(tags, tag, "ph2_key_len", 256));
  p->min_group = get_int(tags, tag, "ph2_min_group", 0);
  p->max_kbytes = get_u64(tags, tag, "ph2_max_kbytes", 0);
  p->min_kbytes = get_u64(tags, tag, "ph2_min_kbytes", 0);
  p->max_secs = get_u64(tags, tag, "ph2_max_secs", 0);
  p->min_secs = get_u64(tags, tag, "ph2_min_secs", 0);
  p->pref_kbytes = get_u64(tags, tag, "ph2_pref_kbytes", 0);
  p->pref_secs = get_u64(tags, tag, "ph2_pref_secs", 0);
  p->pfs_desired = get_int(tags, tag, "ph2_pfs_desired", 1);
  p->pref_group = get_int(tags, tag, "ph2_pref_group", 2);
  p->transf_id = static_cast<vku32>(get_int(tags, tag, "ph2_transf_id", 12));
}

// An empty CA list: one empty name.
char* empty_cas() { return static_cast<char*>(std::calloc(1, 1)); }

// The destroy resets the arrays, their counts, the CA list and the IPsec reference; plain values
// already read stay in the record.
int fail(FWTD_Conf* conf, int rc) {
  fwtd_conf_destroy(conf);
  return rc;
}

// The main section's plain keys, in the order the reader takes them.
void read_main(const fwini_tag* tags, FWTD_Conf* c) {
  c->max_num_clients = get_int(tags, kMain, "max_num_clients", 5);
  // The default 7 includes the bit FWTD_AUTH_CERT (2), so a file without this key still has its
  // certfile looked up.
  c->auths_allowed = static_cast<vku32>(get_int(tags, kMain, "auths_allowed", 7));
  // An earlier read's name must not survive a file without certificates.
  c->cert_name[0] = '\0';
  if ((c->auths_allowed & FWTD_AUTH_CERT) != 0)
    get_text(tags, kMain, "certfile", c->cert_name, sizeof c->cert_name - 1, "");
  c->security_level = static_cast<vku32>(get_int(tags, kMain, "security_level", 0));
  c->bind_port_udp = static_cast<vku16>(get_int(tags, kMain, "udp_port", 1011));
  c->bind_port_tcp = static_cast<vku16>(get_int(tags, kMain, "tcp_port", 1011));
  c->acl_action = get_int(tags, kMain, "acl_control", 0);
  get_text(tags, kMain, "default_profile", c->def_prof, sizeof c->def_prof - 1, "");
  c->addr_pool_len = get_int(tags, kMain, "n_addresses", 0);
  c->acl_len = get_int(tags, kMain, "n_acls", 0);
  c->compress = get_int(tags, kMain, "compression", 1);
}

// A per-thread text for a path under the root.
const char* rooted(std::string* slot, const std::string& path) {
  *slot = vk_root_path(path);
  return slot->c_str();
}

}  // namespace

void ipsec_config_destroy(IPS_Config* cfg) {
  if (cfg == nullptr || cfg->n_refs != 0) return;
  std::free(cfg->ca_files_list);
  free_proposals(&cfg->ph2);
  std::free(cfg);
}

// Each pointer is nulled after its release, so a second call finds nothing to free. Because the
// pointers are read here, a new record must be zeroed before its first fwtd_conf_read.
void fwtd_conf_destroy(FWTD_Conf* conf) {
  // The counts go with their arrays, so no reader indexes a freed pool.
  std::free(conf->addr_pool);
  conf->addr_pool = nullptr;
  conf->addr_pool_len = 0;
  std::free(conf->acl);
  conf->acl = nullptr;
  conf->acl_len = 0;
  std::free(conf->ca_files_list);
  conf->ca_files_list = nullptr;
  if (conf->ipsec != nullptr) {
    if (--conf->ipsec->n_refs == 0) ipsec_config_destroy(conf->ipsec);
    conf->ipsec = nullptr;
  }
}

int read_nets(const fwini_tag* tags, FWT_Net** nets, int n_nets, const char* prefix) {
  *nets = nullptr;
  // Each network is a section of its own: a count beyond the sections the
  // file holds cannot be read, so it must not size an allocation.
  if (n_nets < 0 || n_nets > count_sections(tags)) return -5;
  if (n_nets == 0) return 0;
  auto* a = static_cast<FWT_Net*>(std::calloc(static_cast<size_t>(n_nets), sizeof(FWT_Net)));
  if (a == nullptr) return -1;
  for (int i = 0; i < n_nets; ++i) {
    const std::string tag = section(prefix, i + 1);
    const char* ip = fwini_get_val(tags, tag.c_str(), "ip");
    const char* mask = fwini_get_val(tags, tag.c_str(), "mask");
    // The code tells which entry failed: i starts at 0, so a missing ip in section 3 gives -12 and
    // a missing mask there -22. *nets is still null at this point.
    if (ip == nullptr || mask == nullptr) {
      std::free(a);
      return ip == nullptr ? -10 - i : -20 - i;
    }
    a[i].ip = inet_addr(ip);
    a[i].mask = inet_addr(mask);
  }
  *nets = a;
  return 0;
}

int write_nets(fwini_tag** tags, const FWT_Net* nets, int n_nets, const char* prefix) {
  // A count the sections do not follow would make a file the reader refuses.
  if (n_nets < 0 || (n_nets > 0 && nets == nullptr)) return -1;
  for (int i = 0; i < n_nets; ++i) {
    const std::string tag = section(prefix, i + 1);
    char text[INET_ADDRSTRLEN];
    in_addr a{};
    a.s_addr = nets[i].ip;
    inet_ntop(AF_INET, &a, text, sizeof text);
    if (fwini_set_val(tags, tag.c_str(), "ip", text) != FWINI_OK) return -1;
    a.s_addr = nets[i].mask;
    inet_ntop(AF_INET, &a, text, sizeof text);
    if (fwini_set_val(tags, tag.c_str(), "mask", text) != FWINI_OK) return -2;
  }
  return 0;
}

int read_cas(const fwini_tag* tags, char** list) {
  *list = nullptr;
  const char* v = fwini_get_val(tags, kMain, "CAs");
  if (v == nullptr) {
    *list = empty_cas();
    return *list == nullptr ? -3 : -1;
  }
  // Names never grow: the value's length plus the closing empty name bounds
  // the list.
  char* out = static_cast<char*>(std::malloc(std::strlen(v) + 2));
  if (out == nullptr) return -11;
  // A name starts at a letter or digit and runs on over letters, digits and dots; other characters
  // separate. The 12 characters "a.pem, b.pem" become two names of 6 bytes with their NULs and the
  // closing NUL: 13 of the 14 bytes allocated.
  size_t o = 0;
  const char* p = v;
  for (;;) {
    while (*p != '\0' && std::isalnum(static_cast<unsigned char>(*p)) == 0) ++p;
    if (*p == '\0') break;
    while (*p != '\0' && (std::isalnum(static_cast<unsigned char>(*p)) != 0 || *p == '.')) out[o++] = *p++;
    out[o++] = '\0';
  }
  out[o] = '\0';
  *list = out;
  return 0;
}

int write_cas(fwini_tag** tags, const char* list) {
  size_t cap = 1024;
  size_t used = 0;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (buf == nullptr) return -1;
  buf[0] = '\0';
  for (const char* name = list; name != nullptr && *name != '\0'; name += std::strlen(name) + 1) {
    const size_t n = std::strlen(name);
    if (has_control(name, n)) {
      std::free(buf);
      return FWINI_ERR_BAD_TEXT;
    }
    // The 3 covers the comma, the space and the NUL. used advances by n + 2 only, so the next name
    // overwrites that NUL: after "ca1.pem" used is 9.
    while (used + n + 3 > cap) {
      // A failed realloc leaves the old block allocated, so buf must keep its value to be freed.
      char* grown = static_cast<char*>(std::realloc(buf, cap + 1024));
      if (grown == nullptr) {
        std::free(buf);
        return -1;
      }
      buf = grown;
      cap += 1024;
    }
    std::memcpy(buf + used, name, n);
    std::memcpy(buf + used + n, ", ", 3);
    used += n + 2;
  }
  // The value ends in a comma and a space; read_cas skips both as separators.
  const int rc = fwini_set_val(tags, kMain, "CAs", buf);
  std::free(buf);
  return rc;
}

int read_ipsecPh2(const fwini_tag* tags, IPS_ConfigPh2List* list, int n_proposals, const char* prefix) {
  // One proposal needs no section (all its keys have defaults); more than
  // the file's sections cannot all be real.
  if (n_proposals > 1 && n_proposals > count_sections(tags)) return -2;
  // A count of 0 or less adds nothing and succeeds. Appending at the tail keeps the proposals in
  // the order of their section numbers.
  for (int i = 1; i <= n_proposals; ++i) {
    auto* p = static_cast<IPS_ConfigPh2*>(std::calloc(1, sizeof(IPS_ConfigPh2)));
    if (p == nullptr) {
      free_proposals(list);
      return -1;
    }
    read_ph2(tags, section(prefix, i).c_str(), p);
    p->prev = list->last;
    if (list->last != nullptr)
      list->last->next = p;
    else
      list->first = p;
    list->last = p;
  }
  return 0;
}

int fwtd_conf_read_data(fwini_tag** tags, FWTD_Conf* conf) {
  TagsGuard guard{tags};
  const fwini_tag* t = *tags;
  read_main(t, conf);
  const int n_addr = conf->addr_pool_len;
  const int n_acl = conf->acl_len;
  if (read_nets(t, &conf->addr_pool, n_addr, "Address") != 0) return fail(conf, FWTD_ERR_ADDRESSES);
  if (read_nets(t, &conf->acl, n_acl, "ACL") != 0) return fail(conf, FWTD_ERR_ACLS);
  // A nonzero code ends the read, the -1 for an absent CAs key included; write_cas sets that key
  // even for an empty list.
  if (read_cas(t, &conf->ca_files_list) != 0) return fail(conf, FWTD_ERR_CAS);
  auto* ips = static_cast<IPS_Config*>(std::calloc(1, sizeof(IPS_Config)));
  if (ips == nullptr) return fail(conf, FWTD_ERR_IPSEC);
  // The part is counted and attached before the proposals are read, so a failure there releases it
  // together with the record.
  ips->n_refs = 1;
  conf->ipsec = ips;
  // Must run before read_ipsecPh2, because it sets n_proposalsPh2.
  read_ph1(t, ips);
  if (read_ipsecPh2(t, &ips->ph2, ips->n_proposalsPh2, "IpsecPh2_proposal") != 0) return fail(conf, FWTD_ERR_PH2);
  return 0;
}

int fwtd_conf_read(FWTD_Conf* conf, int type, const void* /*data*/, int /*data_len*/) {
  fwtd_conf_destroy(conf);
  if (type != 0) return 0;
  const char* path = fwtd_conf_filename(FWTD_FILE_CONF);
  fwini_tag* tags = nullptr;
  const int rc = fwini_read_file(path, &tags);
  if (rc == FWINI_ERR_OPEN) {
    // The reader's open error does not tell a missing file from an unreadable one, so stat
    // decides: ENOENT is a success, anything else is not.
    struct stat st {};
    if (stat(path, &st) != 0 && errno == ENOENT) {
      *conf = FWTD_Conf{};
      // The record is all zeros here and does not get the defaults of read_main: max_num_clients
      // is 0, while a file without that key gives 5.
      conf->ca_files_list = empty_cas();
      return 0;
    }
    return FWTD_ERR_OPEN;
  }
  if (rc != FWINI_OK) {
    fwini_destroy_tags(&tags);
    return rc;
  }
  return fwtd_conf_read_data(&tags, conf);
}

namespace {

int build(fwini_tag** tags, const FWTD_Conf* c) {
  // The row order is part of the file's layout: new tags go in front, so max_num_clients, set
  // first, ends up behind the keys set after it.
  const struct {
    const char* key;
    int value;
    int err;
  } before_profile[] = {
      {"max_num_clients", c->max_num_clients, FWTD_ERR_MAX_CLIENTS},
      {"auths_allowed", static_cast<int>(c->auths_allowed), FWTD_ERR_AUTHS},
      {"security_level", static_cast<int>(c->security_level), FWTD_ERR_SECURITY},
      {"udp_port", c->bind_port_udp, FWTD_ERR_UDP_PORT},
      {"tcp_port", c->bind_port_tcp, FWTD_ERR_TCP_PORT},
      {"acl_control", c->acl_action, FWTD_ERR_ACL_CONTROL},
  };
  for (const auto& k : before_profile)
    if (fwini_set_val_int(tags, kMain, k.key, k.value) != FWINI_OK) return k.err;
  // A control character in a name could add keys or sections to the file
  // the server reads.
  char prof[sizeof c->def_prof];
  // At most 63 characters are copied, so a def_prof without a NUL in its 64 bytes still gets one.
  const size_t prof_len = strnlen(c->def_prof, sizeof prof - 1);
  std::memcpy(prof, c->def_prof, prof_len);
  prof[prof_len] = '\0';
  if (has_control(prof, prof_len) || fwini_set_val(tags, kMain, "default_profile", prof) != FWINI_OK)
    return FWTD_ERR_DEF_PROFILE;
  if (fwini_set_val_int(tags, kMain, "n_addresses", c->addr_pool_len) != FWINI_OK) return FWTD_ERR_N_ADDRESSES;
  if (fwini_set_val_int(tags, kMain, "n_acls", c->acl_len) != FWINI_OK) return FWTD_ERR_N_ACLS;
  if (write_nets(tags, c->addr_pool, c->addr_pool_len, "Address") != 0) return FWTD_ERR_ADDRESSES;
  if (write_nets(tags, c->acl, c->acl_len, "ACL") != 0) return FWTD_ERR_ACLS;
  const int cas = write_cas(tags, c->ca_files_list);
  // The -1 of write_cas comes out as -201, which keeps it apart from the codes of the other keys.
  if (cas != 0) return cas + FWTD_CAS_BASE;
  if (fwini_set_val_int(tags, kMain, "compression", c->compress) != FWINI_OK) return FWTD_ERR_COMPRESSION;
  // Same condition as in read_main, which looks for certfile only under this bit.
  if ((c->auths_allowed & FWTD_AUTH_CERT) != 0) {
    char cert[sizeof c->cert_name];
    const size_t n = strnlen(c->cert_name, sizeof cert - 1);
    std::memcpy(cert, c->cert_name, n);
    cert[n] = '\0';
    if (has_control(cert, n) || fwini_set_val(tags, kMain, "certfile", cert) != FWINI_OK) return FWTD_ERR_CERTFILE;
  }
  return 0;
}

}  // namespace

int fwtd_conf_write(const FWTD_Conf* conf, int type, const void* /*data*/, int /*data_len*/) {
  fwini_tag* tags = nullptr;
  TagsGuard guard{&tags};
  const int rc = build(&tags, conf);
  if (rc != 0) return rc;
  // For other types the record has gone through all the checks of build, but no file is touched.
  if (type != 0) return 0;
  return fwini_write_file(fwtd_conf_filename(FWTD_FILE_CONF), tags);
}

const char* fwtd_conf_filename(int kind) {
  // One slot for each kind, indexed by the kind's value, so names of two kinds can be held at
  // once, as fwtd_prof_write does. Slot 1 belongs to no kind.
  static thread_local std::string names[6];
  switch (kind) {
    case FWTD_FILE_CONF:
      return rooted(&names[0], std::string(kConfDir) + "fwroamlinkd.ini");
    case FWTD_FILE_PROFS:
      return rooted(&names[2], std::string(kConfDir) + "fwroamlinkd.profs");
    case FWTD_FILE_TMP_PROFS:
      return rooted(&names[3], std::string(kConfDir) + "fwroamlinkd.tmp.profs");
    case FWTD_FILE_LOGPATCH:
      return rooted(&names[4], std::string(kConfDir) + "fwroamlinkd.logpatch");
    case FWTD_FILE_TRANSLATION:
      // The installation directory has no trailing separator; the translation
      // file lies in the directory beside it, named after it.
      return rooted(&names[5], std::string(kInstallDir) + "fwroamlinkdpt.qm");
    default:
      return nullptr;
  }
}

const char* fwtd_conf_path() {
  static thread_local std::string p;
  return rooted(&p, kConfDir);
}

// Has a string of its own, so a call here leaves a pointer from fwtd_conf_path valid.
const char* vk_conf_path() {
  static thread_local std::string p;
  return rooted(&p, kConfDir);
}

const char* fwtd_install_path() {
  static thread_local std::string p;
  return rooted(&p, kInstallDir);
}
