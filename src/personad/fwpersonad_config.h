// The configuration fwpersonad decides with, its load at start and its
// reloads on the signals the configuration writers send: the access
// profiles with the entity table, the global authentication settings with
// the authenticator hosts, the pseudo-groups, the access rules by user and
// group (the matcher) and by address, the site-login and profile timeouts
// with the keep-alive interval, and the request-type configuration.  Also
// the profile lookups of a user and of a smart-card user, and the
// reassociation of every open session with its profile after a reload.
//
// Each table is replaced whole under the write side of its lock while the
// workers and service threads read it under the read side.  The reloads run
// under `mutex_sinais`, one pass at a time; the global settings only in the
// main thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "personad/clfwaccess.h"
#include "personad/fwpersonad_auth.h"
#include "personad/fwpersonad_req_type.h"
#include "personad/fwpersonad_sessoes.h"
#include "records/profiles/acl.h"
#include "records/system/x509_group.h"
#include "store/profiles/clfwverify_acesso.h"

struct FwpLocks;

// The name that stands, in a list of authenticators, for the appliance's own
// user base; it names no host.
constexpr char FWP_LOCAL_USER_BASE[] = "-*#|$*A$%$A@?/*";

// Events of the reloads.
enum {
  FWP_EV_ACL_UNREADABLE = 57,
  FWP_EV_ENTITIES_UNREADABLE = 58,
  FWP_EV_PSEUDO_GROUPS_UNREADABLE = 142,
};

// Profile timeout and keep-alive interval while the parameters cannot be
// read; the site-login timeout while the web proxy's settings cannot be.
constexpr vku32 FWP_DEFAULT_PERFIS_TOUT = 900;
constexpr vku16 FWP_DEFAULT_PING_TOUT = 180;
constexpr vku32 FWP_DEFAULT_SITE_LOGIN_TOUT = 14400;

// The global default profile.  Written by the main thread's reload and read
// by the workers' smart-card lookups, so it is handed over whole under a
// lock of its own: a reader never sees half of a name.
class FwpAclDefault {
 public:
  void set(const char* name);
  // Copies the name into `out` (64 bytes, terminated).
  void get(char (&out)[64]) const;

 private:
  mutable std::mutex m_;
  char name_[64] = "";
};

struct FwpConfig {
  FwpLocks* locks = nullptr;  // the daemon's locks

  // rwlock_acls
  acl_def* acls = nullptr;
  Entity* ents = nullptr;
  int ent_size = 0;

  // The authenticator hosts, under their own `rwlock_auths` (the lock the
  // authentication methods read them under).
  fwpersonad_auth_hosts auths;

  // Written by the main thread's reload only.
  std::atomic<int> n_cas{0};
  std::atomic<int> acesso_ip_enabled{0};
  // Failed-login blocking on (non-zero) or off: bit 1 of the settings'
  // flags.  The failed-login ring reads it here; on until the first load.
  std::atomic<int> fwpersonad_usa_ids{1};
  FwpAclDefault acl_default;

  // rwlock_groups
  fw_x509_group_ca* groups = nullptr;
  int groups_size = 0;

  // rwlock_access
  clfwaccess_ctx* access_ctx = nullptr;

  // rwlock_acesso_ip
  acesso_ip_def_exp* acesso_ip_exp = nullptr;

  // rwlock_req_type
  fwpersonad_req_conf req;

  // The keep-alive interval told to clients.
  std::atomic<vku16> ping_tout{FWP_DEFAULT_PING_TOUT};

  FwpConfig() = default;
  ~FwpConfig();
  FwpConfig(const FwpConfig&) = delete;
  FwpConfig& operator=(const FwpConfig&) = delete;
};

// ---- loaders (each takes its own lock)

void prof_reler_acl(FwpConfig* c);
void prof_reler_auth_global(FwpConfig* c);
void prof_reler_pseudo_groups(FwpConfig* c);
void prof_reler_acesso(FwpConfig* c);
void prof_reler_acesso_ip(FwpConfig* c);
void prof_reler_site_login(FwpConfig* c);
void prof_reler_parametros(FwpConfig* c);
// The captive-portal and single-sign-on parts under the request-type lock.
int prof_reler_req_type(FwpConfig* c);

// The keep-alive interval of a profile timeout: 60 when its low 16 bits are
// at most 300, else those bits divided by 5.
vku16 fwpersonad_ping_interval(vku32 perfis_tout);

// Everything at start, in the daemon's order (the user codes, which have
// their own unit, come between the address rules and the site login).
void fwpersonad_load_config(FwpConfig* c, void (*user_codes)());

// The pending reloads of the flags (fwpersonad_signals.h), in order, under
// `mutex_sinais`, with the reload signals blocked in the calling thread.
// `with_global` 0 leaves the global settings' flag for the main loop.
void fwpersonad_verifica_sinais(FwpConfig* c, const FwpSessTable& table, int with_global);

// Gives every open session its profile again, under the session table's
// write lock.
void prof_reassociate_acl(FwpConfig* c, const FwpSessTable& table);

// ---- lookups

// The session's `perfil` (the matching rule's profile, or the default of its
// request type) and `prof_serial`; `ip` in network order.  Without a matcher
// the profile stays as it was.
void fwpersonad_pesquisa_perfil_usuario(FwpConfig* c, fwpersonad_sessao* s, vku32 ip);
// The profile of a smart-card user (its certificate subject and CA name):
// the matching rule's profile by the subject's pseudo-groups, or the global
// default.  Without a matcher `perfil` stays as it was.
void fwpersonad_pesquisa_perfil_smart_card(FwpConfig* c, const fw_x509_group* subject, const char* ca,
                                           char (&perfil)[64], vku32* serial);
// The serial of the first profile of that exact name, 0 when there is none.
vku32 fwpersonad_get_prof_serial(FwpConfig* c, const char* name);
// The same, telling a missing profile apart: false when there is none.
// Takes `rwlock_acls` for reading, so a caller holding the session table's
// lock keeps the daemon's one order (the table before the profiles).
bool fwpersonad_find_prof_serial(FwpConfig* c, const char* name, vku32* serial);
// The names of the pseudo-groups the subject matches, into `buf`.
void fwpersonad_get_pseudo_grupos(FwpConfig* c, const fw_x509_group* subject, char* buf, size_t size);
