// Access rules by user or group and by address.  The user-rule file is
// written and read under acesso.lock (writer exclusive, readers shared); the
// address-rule file relies on the atomic rename of the save alone.
#include "store/profiles/clfwverify_acesso.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "records/engine/recdoc.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/profiles/acesso_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/profiles/clfwverify_notify.h"

namespace {

// Saves and loads the access rules as packed documents and turns address rules into nodes that own
// copies of their entities. A save runs in a fixed order: replace the file, record the change,
// then signal the daemons, so a daemon that is told finds the new file already in place. Loading
// the user rules parses the whole document and copies out the rules that match. Address rules
// expand in two steps: fw_expande_acesso_ip resolves names into entities, then
// fw_expande_conjuntos_acesso_ip_exp works on that list and replaces its groups by their members.
constexpr DaemonSignal kAcessoReaders[] = {
    {"fwverifyd", SIGUSR2}, {"fwpersonad", SIGIO}, {"fwtokend", SIGIO}, {"fwtlsproxd", SIGUSR2}};

// The rule file's lock, held while the object lives; `err` says why not.
class AcessoLock {
 public:
  // Each object opens the file anew, and flock treats separate opens as rivals even within one
  // process. Taking a second lock while this thread holds an exclusive one would therefore wait
  // forever.
  explicit AcessoLock(bool exclusive) {
    const std::string path = vk_run_file_path(kAcessoLock);
    // flock needs no write access, so a read-only descriptor serves writers too. O_CLOEXEC keeps a
    // program started meanwhile from inheriting the descriptor and with it the lock.
    fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd_ < 0) {
      err_ = 1000 + errno;
      return;
    }
    int rc;
    do {
      // A signal can interrupt the wait with EINTR, which is no failure, so the call is repeated.
      rc = flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // errno is taken before close, which may change it.
      err_ = 2000 + errno;
      close(fd_);
      fd_ = -1;
    }
  }
  ~AcessoLock() {
    // Closing the descriptor also drops the lock, so no explicit unlock is needed.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice and end the lock early.
  AcessoLock(const AcessoLock&) = delete;
  AcessoLock& operator=(const AcessoLock&) = delete;
  // 0 held; 1000 + errno not opened; 2000 + errno not locked.
  int err() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

// Bytes of a name list: the names, each with its NUL, and the final empty name.
size_t name_list_size(const char* names) {
  const char* p = names;
  while (*p != '\0') p += std::strlen(p) + 1;
  // For "ab", "c" the loop advances 3 + 2 bytes, and the final empty name makes 6. An empty list
  // gives 1.
  return static_cast<size_t>(p - names) + 1;
}

// A copy of one rule with its own source list, unlinked; null for memory.
acesso_def* copy_rule(const acesso_def& r) {
  auto* c = static_cast<acesso_def*>(rec_calloc(1, sizeof(acesso_def)));
  if (c == nullptr) return nullptr;
  // The byte copy also brings over the source's pointers. Both are cleared next, so that releasing
  // the copy can never free the original's list.
  std::memcpy(c, &r, sizeof r);
  c->prox = nullptr;
  c->src_ents = nullptr;
  if (r.src_ents != nullptr) {
    const size_t n = name_list_size(r.src_ents);
    c->src_ents = static_cast<char*>(rec_alloc(n));
    if (c->src_ents == nullptr) {
      rec_free(c);
      return nullptr;
    }
    std::memcpy(c->src_ents, r.src_ents, n);
  }
  return c;
}

// 0; 1000 + errno not opened or not read; 1 memory; 3 not parsed.  `parsed`
// set on 0.  The whole-file reader takes the size it first saw, so a file
// that shrinks meanwhile fails to parse rather than reading short.
int read_rules(acesso_def** parsed) {
  char* text = nullptr;
  size_t len = 0;
  const int rc = read_all_file(vk_root_path(kAcessoFile).c_str(), &text, &len);
  if (rc == -3) return 1;
  // EIO stands in when the reader failed without setting errno, so the result never becomes a bare
  // 1000.
  if (rc != 0) return 1000 + (errno != 0 ? errno : EIO);
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  // The buffer counts its terminating zero.
  const int n = static_cast<int>(len > 0 ? len - 1 : 0);
  if (desempacota_acesso(text, n, parsed) != 0) return 3;
  return 0;
}

}  // namespace

int fw_grava_acesso(const acesso_def* head, int lockNum) {
  char* text = nullptr;
  int len = 0;
  int rc;
  if (head != nullptr) {
    rc = empacota_acesso(&text, &len, head);
  } else {
    // No rules still make a document, so the file always holds one.
    RecDocSpec spec = kAcessoDoc;
    // The flag goes on a local copy, so kAcessoDoc keeps its own flags for other users.
    spec.flags |= RD_EMPTY_DOC;
    rc = rec_pack(&spec, &text, &len, nullptr, 0, nullptr);
  }
  if (rc != 0) return rc;
  std::unique_ptr<char, void (*)(char*)> hold(text, [](char* p) { RecDoc::_xmlFree(p); });
  return fw_grava_acesso_empacotado(text, len, lockNum);
}

int fw_grava_acesso_empacotado(const char* doc, int len, int lockNum) {
  // A null document is accepted only with length 0.
  if (len < 0 || (doc == nullptr && len != 0)) return 1;
  {
    // The inner block ends the lock before the signals go out, so a woken reader need not wait for
    // this writer.
    AcessoLock lock(true);
    if (lock.err() != 0) return 1;
    if (vk_save_file(vk_root_path(kAcessoFile).c_str(), doc, static_cast<size_t>(len), 0640, "root", "daemon") != 0)
      return 1;
  }
  if (confl_conf_changed_ex(CONFL_ACESSO, static_cast<vku32>(lockNum), -1) != 0) return 2;
  clfwverify_notify(kAcessoReaders);
  return 0;
}

int fw_recebe_acesso(acesso_def** out, const char* auth) {
  if (out == nullptr) return 1;
  *out = nullptr;
  acesso_def* parsed = nullptr;
  int rc;
  {
    AcessoLock lock(false);
    if (lock.err() != 0) return lock.err();
    // Cleared so that read_rules does not report a stale errno from an earlier call.
    errno = 0;
    rc = read_rules(&parsed);
  }
  if (rc != 0) return rc;
  acesso_def* head = nullptr;
  // `tail` points at the link to fill next, which appends in file order without walking the list.
  acesso_def** tail = &head;
  for (const acesso_def* r = parsed; r != nullptr; r = r->prox) {
    // The comparison stops at the field's size, so a name filling the whole field without a NUL is
    // not read past.
    if (auth != nullptr && std::strncmp(r->auth, auth, sizeof r->auth) != 0) continue;
    acesso_def* c = copy_rule(*r);
    if (c == nullptr) {
      libera_acesso(&head);
      libera_acesso(&parsed);
      return 1;
    }
    *tail = c;
    tail = &c->prox;
  }
  libera_acesso(&parsed);
  *out = head;
  return 0;
}

int fw_grava_acesso_ip_empacotada(const char* doc, int len, int lockNum) {
  if (len < 0 || (doc == nullptr && len != 0)) return -1;
  if (vk_save_file(vk_root_path(kAcessoIpFile).c_str(), doc, static_cast<size_t>(len), 0640, "root", "daemon") != 0)
    return -1;
  if (confl_conf_changed_ex(CONFL_ACESSO_IP, static_cast<vku32>(lockNum), -1) != 0) return 2;
  send_signal(vk_pid_file_path("fwpersonad").c_str(), SIGIO);
  return 0;
}

int fw_recebe_acesso_ip_empacotada(char** buf, int* len) {
  if (buf == nullptr || len == nullptr) return -1;
  *buf = nullptr;
  *len = 0;
  return fw_recebe_arquivo(vk_root_path(kAcessoIpFile).c_str(), buf, len);
}

namespace {

int count_names(const char* names) {
  int n = 0;
  for (const char* p = names; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) ++n;
  return n;
}

// One node for an enabled rule: 0, 1 memory, 2 no source or an unknown name.
int resolve(const acesso_ip_def& r, const Entity* table, int n_table, acesso_ip_def_exp** node) {
  const int n = count_names(r.src_ents);
  if (n == 0) return 2;
  // The node is handed to the caller before it is complete. On a later failure the caller can then
  // link it and free it with the rest.
  auto* x = static_cast<acesso_ip_def_exp*>(rec_calloc(1, sizeof(acesso_ip_def_exp)));
  if (x == nullptr) return 1;
  *node = x;
  std::memcpy(x->acl, r.acl, sizeof x->acl);
  // Ends the name even when the source field is full, at the cost of its last byte.
  x->acl[sizeof x->acl - 1] = '\0';
  x->src_ents = static_cast<Entity*>(rec_calloc(static_cast<size_t>(n), sizeof(Entity)));
  if (x->src_ents == nullptr) return 1;
  for (const char* p = r.src_ents; *p != '\0'; p += std::strlen(p) + 1) {
    const Entity* e = fw_procura_entity_bin(table, n_table, p);
    if (e == nullptr) return 2;
    if (fw_copy_entity(e, &x->src_ents[x->n_src_ents]) != 0) return 1;
    // Raised only after a successful copy, so the count covers finished entities alone when a
    // partial node is freed.
    ++x->n_src_ents;
  }
  return 0;
}

}  // namespace

int fw_expande_acesso_ip(acesso_ip_def_exp** out, const acesso_ip_def* rules, const Entity* table, int n_table) {
  if (out == nullptr) return 1;
  *out = nullptr;
  acesso_ip_def_exp* head = nullptr;
  acesso_ip_def_exp** tail = &head;
  for (const acesso_ip_def* r = rules; r != nullptr; r = r->prox) {
    // Disabled rules are skipped before their names are looked up, so an unknown name in one does
    // no harm.
    if (!r->enabled) continue;
    acesso_ip_def_exp* node = nullptr;
    const int rc = resolve(*r, table, n_table, &node);
    // Linked before the result is checked, so the release below also reaches a half-built node.
    if (node != nullptr) {
      *tail = node;
      tail = &node->prox;
    }
    if (rc != 0) {
      libera_acesso_ip_exp(head);
      return rc;
    }
  }
  *out = head;
  return 0;
}

// Each node takes two passes, one to size the new array and one to fill it. A host plus a group of
// three with one member deleted reserves 4 places and uses 3. Expansion goes one level: a member
// that is itself a group is copied as a group. On failure, nodes handled earlier stay expanded.
int fw_expande_conjuntos_acesso_ip_exp(acesso_ip_def_exp* list, const Entity* table, int n_table) {
  for (acesso_ip_def_exp* x = list; x != nullptr; x = x->prox) {
    size_t room = 0;
    bool groups = false;
    for (int i = 0; i < x->n_src_ents; ++i) {
      const Entity& e = x->src_ents[i];
      groups = groups || e.type == ENT_GROUP;
      room += e.type == ENT_GROUP ? e.u.set.set_size : 1;
    }
    // Without a group the node keeps its present array.
    if (!groups) continue;
    Entity* fresh = room > 0 ? static_cast<Entity*>(rec_calloc(room, sizeof(Entity))) : nullptr;
    if (room > 0 && fresh == nullptr) return 1;
    int used = 0;
    bool ok = true;
    for (int i = 0; i < x->n_src_ents && ok; ++i) {
      const Entity& e = x->src_ents[i];
      if (e.type != ENT_GROUP) {
        ok = fw_copy_entity(&e, &fresh[used]) == 0;
        used += ok ? 1 : 0;
        continue;
      }
      for (int m = 0; m < e.u.set.set_size && ok; ++m) {
        const Entity* found = fw_procura_entity_bin(table, n_table, fw_ent_member_name(&e, m));
        if (found == nullptr) continue;  // a member deleted since: the rest still count
        ok = fw_copy_entity(found, &fresh[used]) == 0;
        used += ok ? 1 : 0;
      }
    }
    if (!ok) {
      fw_destroy_ents(fresh, used);
      return 1;
    }
    // The old array goes only now, since the loop above still read from it and a failure must
    // leave the node intact.
    fw_destroy_ents(x->src_ents, x->n_src_ents);
    // Space may have been reserved although every member was missing. The unused array is freed
    // and the node ends with null and 0.
    if (used == 0) {
      fw_destroy_ents(fresh, 0);
      fresh = nullptr;
    }
    x->src_ents = fresh;
    x->n_src_ents = used;
  }
  return 0;
}

void libera_acesso_ip_exp(acesso_ip_def_exp* list) {
  while (list != nullptr) {
    // The link is read before the node that holds it is freed.
    acesso_ip_def_exp* next = list->prox;
    fw_destroy_ents(list->src_ents, list->n_src_ents);
    rec_free(list);
    list = next;
  }
}
