// fwpersonad reloading its profiles with the entity table (SIGHUP) and its
// access rules (signal 29) while a client logs in every 10 ms: no login may
// wait longer than one reload's parse.  A login here is what the session
// request does with the configuration: the profile lookup of its user
// through the access rules, and the serial of that profile.
//
// Pair ("reload_stall/ours" against "reload_stall/ref", ratio printed = ref
// / ours), both in manual time: "ref" is one reload of 1,000 profiles and
// 20,000 entities with nothing else running (the parse a login might wait
// for); "ours" is the longest a login took while that reload ran beside it.
// Goal: a ratio of at least 1.  The reloads parse before they take their
// write locks and hold them only to exchange the tables, so the ratio is
// far above that; a reload that parsed under its write lock would give
// about 1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "personad/fwpersonad_config.h"
#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_init.h"
#include "records/core/entity_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/profiles/acesso_doc.h"
#include "records/profiles/acl_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/entity/clfwentity.h"
#include "store/profiles/clfwverify_acesso.h"
#include "store/profiles/clfwverify_acl.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProfiles = 1000;
constexpr int kEntities = 20000;

void save(const char* sys_path, const char* text, int len, bool gz) {
  const std::string path = vk_root_path(sys_path);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (gz) {
    if (save_gz_file(path.c_str(), (path + ".tmp").c_str(), 0640, text, len) != 0) std::abort();
    return;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(text, 1, static_cast<size_t>(len), f) != static_cast<size_t>(len)) std::abort();
  std::fclose(f);
}

void write_entities() {
  std::vector<Entity> ents(kEntities);
  for (int i = 0; i < kEntities; ++i) {
    Entity& e = ents[static_cast<size_t>(i)];
    std::snprintf(e.name, sizeof e.name, "host%05d", i);
    e.type = ENT_HOST;
    std::snprintf(e.u.net.ip, sizeof e.u.net.ip, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
    std::snprintf(e.u.net.mask, sizeof e.u.net.mask, "255.255.255.255");
  }
  char* text = nullptr;
  int len = 0;
  if (empacota_entidade_ex(&text, &len, ents.data(), kEntities, 1) != 0) std::abort();
  save(kEntityFile, text, len, true);
  std::free(text);
}

void write_profiles_and_rules() {
  acl_def* head = nullptr;
  acesso_def* rules = nullptr;
  for (int i = kProfiles - 1; i >= 0; --i) {
    auto* a = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
    std::snprintf(a->nome, sizeof a->nome, "prof%04d", i);
    a->prof_serial = static_cast<vku32>(i + 1);
    a->prox = head;
    head = a;
    auto* r = static_cast<acesso_def*>(rec_calloc(1, sizeof(acesso_def)));
    r->tipo = 1;
    r->enabled = 1;
    std::snprintf(r->nome, sizeof r->nome, "user%04d", i);
    std::snprintf(r->auth, sizeof r->auth, "corp");
    std::snprintf(r->acl, sizeof r->acl, "prof%04d", i);
    r->prox = rules;
    rules = r;
  }
  char* text = nullptr;
  int len = 0;
  if (empacota_acl(&text, &len, head, kProfiles) != 0) std::abort();
  save(kAclFile, text, len, true);
  std::free(text);
  if (empacota_acesso(&text, &len, rules) != 0) std::abort();
  save(kAcessoFile, text, len, false);
  std::free(text);
  libera_acl(&head);
  libera_acesso(&rules);
}

// A sandbox root with the configuration, and the daemon's locks and tables.
struct Fixture {
  std::string root;
  FwpLocks locks;
  FwpConfig conf;

  Fixture() {
    char tmpl[] = "/tmp/vk-reload-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    setenv("VEKMAR_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(vk_root_path("/vekmar/bin/firewall/run"));  // the readers' locks
    write_entities();
    write_profiles_and_rules();
    if (fwpersonad_init_locks(&locks) != 0) std::abort();
    conf.locks = &locks;
    prof_reler_acl(&conf);
    prof_reler_acesso(&conf);
    if (conf.acls == nullptr || conf.ent_size < kEntities || conf.access_ctx == nullptr) {
      std::fprintf(stderr, "configuration not loaded: profiles %p, entities %d, rules %p\n",
                   static_cast<void*>(conf.acls), conf.ent_size, static_cast<void*>(conf.access_ctx));
      std::abort();
    }
  }
  ~Fixture() {
    std::filesystem::remove_all(root);
    unsetenv("VEKMAR_ROOT");
  }
};

// The files changed, as after a save: the entity cache reads them again.
void touch_files() {
  for (const char* f : {kEntityFile, kAclFile, kAcessoFile}) {
    const std::string p = vk_root_path(f);
    utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
  }
}

void reload(Fixture& f) {
  touch_files();
  prof_reler_acl(&f.conf);
  prof_reler_acesso(&f.conf);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void reload_stall_ref(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    reload(f);
    st.SetIterationTime(seconds(Clock::now() - t0));
  }
}

void reload_stall_ours(benchmark::State& st) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::atomic<long long> longest_ns{0};
  std::atomic<long> logins{0};
  std::thread client([&] {
    fwpersonad_sessao s{};
    auto next = Clock::now();
    for (int i = 0; !stop.load(); ++i) {
      std::snprintf(s.nome, sizeof s.nome, "user%04d", i % kProfiles);
      std::snprintf(s.domain, sizeof s.domain, "corp");
      s.case_sensitive = 1;
      s.req_type = APROF_REQ_NORMAL;
      const auto t0 = Clock::now();
      fwpersonad_pesquisa_perfil_usuario(&f.conf, &s, inet_addr("10.0.0.1"));
      const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      if (s.prof_serial == 0) std::abort();
      long long seen = longest_ns.load();
      while (ns > seen && !longest_ns.compare_exchange_weak(seen, ns)) {
      }
      logins.fetch_add(1);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  for (auto _ : st) {
    longest_ns = 0;
    const long before = logins.load();
    reload(f);
    // A login that began during the reload is counted once it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (logins.load() == before) std::abort();  // the client logged in meanwhile
    st.SetIterationTime(static_cast<double>(longest_ns.load()) * 1e-9);
  }
  stop = true;
  client.join();
}

}  // namespace

BENCHMARK(reload_stall_ours)->Name("reload_stall/ours")->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(reload_stall_ref)->Name("reload_stall/ref")->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
