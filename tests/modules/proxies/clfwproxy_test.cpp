// The proxy context stores: every unit saved and read back through its file,
// the files checked with the programs that read gzip and XML, the binary
// POP3 and SOCKS images, the locks against another process, and the change
// log and signals of each save.
#include "modules/proxies/clfwproxy.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ledger/ledgerstandin.h"
#include "modules/proxies/proxy_fixtures.h"
#include "runtime/sys/vkclock.h"
#include "store/confl/clfwadminlog.h"
#include "support/daemon_recorder.h"
#include "support/testroot.h"

namespace {

using namespace proxyfix;

// The path is the one the stores use themselves; tests prefix it with root before touching a file
// directly. The closing slash matters, because cfg() only appends the name.
constexpr const char* kDir = "/vekmar/config/firewall/";
// SMTP and POP3 lock on these installed program files instead of a file under run/, so both must
// exist before either unit can save.
constexpr const char* kSmtpProgram = "/vekmar/bin/firewall/fwmailproxd";
constexpr const char* kPop3Program = "/vekmar/bin/firewall/fwpopproxd";

// Gives the path as the stores know it, not a path on the real disk: stat_of() and exists() add
// the root themselves, while calls such as unlink() need root / cfg(...).
std::string cfg(const char* name) { return std::string(kDir) + name; }

// How the real programs check a file.
enum class Form { gz_stream, gz_container, xml, binary };

// The mode is compared exactly, special bits included. root_daemon adds a check of the group, and
// form picks the programs in real_program_check().
struct FileSpec {
  std::string path;
  mode_t mode;
  bool root_daemon;
  Form form;
};

// One unit: saving the contexts 5 and 9, and reading back (all, or the
// context `n_ctx`) the ids it finds.
struct Unit {
  const char* name;
  // Builds its own list, saves it under the given lock number, frees it and returns the writer's
  // code untouched, so tests can compare the code of each unit. Lock number 0 saves without a
  // ledger running.
  std::function<int(vku32 lockNum)> save;
  // A context number of 0 asks for the whole list. Readers that cannot select ignore the number,
  // which is why tests check selects before asking for a single context.
  std::function<int(int n_ctx, std::vector<int>* ids)> load;
  bool selects;    // its reader takes a context number
  // FTP answers 0 with an empty list, while telnet, SMTP and POP3 answer 2.
  int missing_rc;  // the result for a context number not stored
  // The first entry must be the file holding the contexts: several tests delete, compare or look
  // for files[0] alone.
  std::vector<FileSpec> files;
  const char* daemon;  // null: no signal
  int sig;
  // True when the daemon is signalled before the change is recorded, so it hears of a save even if
  // the log then refuses the entry.
  bool signal_first;
  ConfLTag tag;
};

// The table is built afresh on each call. A new row also needs an entry in the codes map of the
// unwritable store test, where at() throws for an unknown name, and its own tag, since the change
// log test expects as many different tags as there are units.
std::vector<Unit> units() {
  return {
      {"ftp",
       [](vku32 l) {
         contexto_ftp* c = ftp_list({5, 9});
         int rc = fw_grava_ftp(c, l);
         libera_ftp(&c);
         return rc;
       },
       [](int n, std::vector<int>* ids) {
         contexto_ftp* c = nullptr;
         int rc = fw_recebe_ftp(&c, n);
         *ids = ids_of(c, [](const contexto_ftp* x) { return x->prox; });
         libera_ftp(&c);
         return rc;
       },
       true,
       0,
       {{cfg("contextos.ftp"), 0640, true, Form::gz_container}},
       nullptr,
       0,
       false,
       CONFL_FTP},
      {"telnet",
       [](vku32 l) {
         contexto_telnet* c = telnet_list({5, 9});
         int rc = fw_grava_telnet(c, l);
         libera_contexto_telnet(&c);
         return rc;
       },
       [](int n, std::vector<int>* ids) {
         contexto_telnet* c = nullptr;
         int rc = fw_recebe_telnet(&c, n);
         *ids = ids_of(c, [](const contexto_telnet* x) { return x->prox; });
         libera_contexto_telnet(&c);
         return rc;
       },
       true,
       2,
       {{cfg("contextos.telnet"), 0640, true, Form::xml}, {cfg("acesso.telnet"), 0640, true, Form::binary}},
       nullptr,
       0,
       false,
       CONFL_TELNET},
      {"smtp",
       [](vku32 l) {
         contexto_smtp* c = smtp_list({5, 9});
         int rc = fw_grava_smtp(c, l);
         // Unlike the other release functions used here, this one takes the pointer itself and not
         // its address, so c is not cleared and must not be used afterwards.
         libera_smtp(c);
         return rc;
       },
       [](int n, std::vector<int>* ids) {
         contexto_smtp* c = nullptr;
         int rc = fw_recebe_smtp(&c, n);
         *ids = ids_of(c, [](const contexto_smtp* x) { return x->prox; });
         libera_smtp(c);
         return rc;
       },
       true,
       2,
       {{cfg("contextos-600.smtp"), 0660, true, Form::gz_stream}},
       "fwlearnd",
       SIGUSR1,
       false,
       CONFL_SMTP},
      {"pop3",
       [](vku32 l) {
         // Each pair is a context id and its number of rules, so this saves three rules in total,
         // one for context 5 and two for context 9.
         contexto_pop3* c = pop3_list({{5, 1}, {9, 2}});
         int rc = fw_grava_pop3(c, l);
         libera_contexto_pop3(&c);
         return rc;
       },
       [](int n, std::vector<int>* ids) {
         contexto_pop3* c = nullptr;
         int rc = fw_recebe_pop3(&c, n);
         *ids = ids_of(c, [](const contexto_pop3* x) { return x->prox; });
         libera_contexto_pop3(&c);
         return rc;
       },
       true,
       2,
       {{cfg("contextos-500.pop3"), 0600, false, Form::binary}, {cfg("filtros-450.pop3"), 0600, false, Form::binary}},
       nullptr,
       0,
       false,
       CONFL_POP3},
      {"imap",
       [](vku32 l) {
         contexto_imap* c = imap_list({5, 9});
         int rc = fw_grava_imap(c, l);
         libera_contexto_imap(&c);
         return rc;
       },
       [](int, std::vector<int>* ids) {
         contexto_imap* c = nullptr;
         int rc = fw_recebe_imap(&c);
         // The link to the next context sits in the embedded POP3 part, so it has to be cast back
         // to the IMAP type; ids_of() is not used because the id lies in that part too.
         for (const contexto_imap* x = c; x != nullptr; x = reinterpret_cast<const contexto_imap*>(x->pop3.prox))
           ids->push_back(x->pop3.id);
         libera_contexto_imap(&c);
         return rc;
       },
       false,
       0,
       {{cfg("contextos.imap"), 0640, true, Form::gz_container}},
       "fwmailboxd",
       SIGHUP,
       false,
       CONFL_IMAP},
      {"socks",
       [](vku32 l) {
         // SOCKS has a single record and no list. Its timeout and process limit stand in for the
         // ids 5 and 9, so the shared round trip check works for it unchanged.
         socks_reg r{.timeout = 5, .max_procs = 9, .autentica = 1};
         return fw_grava_par_socks(&r, l);
       },
       [](int, std::vector<int>* ids) {
         socks_reg r{};
         int rc = fw_recebe_par_socks(&r);
         *ids = {r.timeout, r.max_procs};
         return rc;
       },
       false,
       0,
       {{cfg("parametros.socks"), 0640, true, Form::binary}},
       "fwrelayd",
       SIGHUP,
       false,
       CONFL_SOCKS},
      {"rpcmap",
       [](vku32 l) {
         fwrpcmap_ctx* c = pmap_list({5, 9});
         int rc = clfwrpcmap_save(c, l);
         libera_pmap(&c);
         return rc;
       },
       [](int, std::vector<int>* ids) {
         fwrpcmap_ctx* c = nullptr;
         int rc = clfwrpcmap_load(&c);
         *ids = ids_of(c, [](const fwrpcmap_ctx* x) { return x->next; });
         libera_pmap(&c);
         return rc;
       },
       false,
       0,
       {{cfg("contextos-pmap.510"), 0640, true, Form::xml}},
       nullptr,
       0,
       false,
       CONFL_PMAP},
      {"rpcprox",
       [](vku32 l) {
         clfwdce_ctx* c = dce_list({5, 9});
         int rc = clfwrpcprox_save_ctx(c, l);
         libera_dce_rpc_ctx(&c);
         return rc;
       },
       [](int, std::vector<int>* ids) {
         clfwdce_ctx* c = nullptr;
         int rc = clfwrpcprox_load_ctx(&c);
         *ids = ids_of(c, [](const clfwdce_ctx* x) { return x->next; });
         libera_dce_rpc_ctx(&c);
         return rc;
       },
       false,
       0,
       {{cfg("dcerpc.contextos"), 0640, true, Form::gz_container}},
       "fwrpcproxd",
       SIGHUP,
       true,
       CONFL_DCE_RPC},
  };
}

// Each test gets its own root with the directories and program files the stores expect, but with
// no configuration stored yet.
class ProxyStores : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing a placeholder is what creates the directory. A test that wants the directory gone
    // must unlink this file first, as rmdir() refuses a directory with entries.
    root.write(cfg(".keep"), "");
    root.write("/vekmar/bin/firewall/run/.keep", "");
    root.write(kSmtpProgram, "#!/bin/sh\n", 0755);
    root.write(kPop3Program, "#!/bin/sh\n", 0755);
  }
  struct stat stat_of(const std::string& sys) const {
    // Zeroed first, so a file that cannot be examined yields mode 0 and fails the mode comparison
    // instead of showing stray values.
    struct stat st {};
    stat((root / sys).c_str(), &st);
    return st;
  }
  bool exists(const std::string& sys) const { return access((root / sys).c_str(), F_OK) == 0; }
  TestRoot root;
};

gid_t daemon_gid() {
  struct group* g = getgrnam("daemon");
  // Without a daemon group the result is -1, which no file's group should match, so the check
  // fails instead of passing unnoticed.
  return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

// What the programs that read the file make of it: "" when they accept it.
std::string real_program_check(const std::string& path, Form form) {
  std::string text;
  switch (form) {
    case Form::binary:
      // No outside program reads these images; the POP3 and SOCKS tests compare their bytes
      // directly.
      return "";
    case Form::xml:
      return run_tool({"xmllint", "--noout", path}) == 0 ? "" : "xmllint refused " + path;
    case Form::gz_stream:
    case Form::gz_container:
      // This verifies the checksum and length in the gzip trailer before the content is looked at.
      if (run_tool({"gzip", "-t", path}) != 0) return "gzip -t refused " + path;
      if (run_tool({"zcat", path}, &text) != 0) return "zcat failed on " + path;
      break;
  }
  if (form == Form::gz_container) {
    std::string rest;
    // tail counts from 1, so +5 starts output at the fifth byte and drops the four bytes that
    // precede the XML in a container.
    if (run_tool({"tail", "-c", "+5"}, &rest, &text) != 0) return "tail failed";
    text = rest;
  }
  return run_tool({"xmllint", "--noout", "-"}, nullptr, &text) == 0 ? "" : "xmllint refused the content of " + path;
}

TEST_F(ProxyStores, EveryUnitSavesItsFileAndReadsItBack) {
  for (const Unit& u : units()) {
    SCOPED_TRACE(u.name);
    ASSERT_EQ(u.save(0), 0);
    for (const FileSpec& f : u.files) {
      struct stat st = stat_of(f.path);
      // The mask removes the file type but keeps the setuid, setgid and sticky bits, so an
      // unwanted special bit fails as well.
      EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
      // Files belong to the user who creates them, so this expects the tests to run as root.
      EXPECT_EQ(st.st_uid, 0u) << f.path;
      if (f.root_daemon) {
        EXPECT_EQ(st.st_gid, daemon_gid()) << f.path;
      }
      EXPECT_EQ(real_program_check(root / f.path, f.form), "");
    }
    std::vector<int> ids;
    EXPECT_EQ(u.load(0, &ids), 0);
    EXPECT_EQ(ids, (std::vector<int>{5, 9}));
    if (!u.selects) continue;
    ids.clear();
    EXPECT_EQ(u.load(9, &ids), 0);
    EXPECT_EQ(ids, std::vector<int>{9});
    ids.clear();
    // 7 lies between the two stored ids, so a reader that took the nearest or next context would
    // be caught here.
    EXPECT_EQ(u.load(7, &ids), u.missing_rc);
    EXPECT_TRUE(ids.empty());
  }
  // Nothing is left beside the files.
  std::string listing;
  run_tool({"ls", "-A", root / kDir}, &listing);
  EXPECT_EQ(listing.find("tmp"), std::string::npos) << listing;
}

TEST_F(ProxyStores, MissingFilesAreAnAbsentConfiguration) {
  for (const Unit& u : units()) {
    SCOPED_TRACE(u.name);
    std::vector<int> ids;
    EXPECT_EQ(u.load(0, &ids), 0);
    if (std::string(u.name) == "socks") {
      // SOCKS reads the defaults instead, and writes them back.
      EXPECT_EQ(ids, (std::vector<int>{600, 20}));
      // The image is three little-endian 16-bit values: 0x0258 is 600, 0x0014 is 20, and the last
      // is 0. The length is given because the bytes include zeros, which would end a plain string
      // early.
      EXPECT_EQ(root.read(cfg("parametros.socks")), std::string("\x58\x02\x14\x00\x00\x00", 6));
      continue;
    }
    EXPECT_TRUE(ids.empty());
    if (u.selects) {
      // With no file at all, asking for a context gives the same code as asking for one that is
      // not stored.
      EXPECT_EQ(u.load(5, &ids), u.missing_rc == 0 ? 0 : 2);
    }
  }
}

// Each save tells exactly its own daemon, and only once its change is
// recorded, except DCE-RPC, whose daemon hears first.
TEST_F(ProxyStores, SavesAreRecordedAndSignalledUnderTheirTags) {
  DaemonRecorder learnd("fwlearnd"), mailboxd("fwmailboxd"), relayd("fwrelayd"), rpcproxd("fwrpcproxd");
  struct Seen {
    const char* daemon;
    DaemonRecorder* rec;
  } seen[] = {{"fwlearnd", &learnd}, {"fwmailboxd", &mailboxd}, {"fwrelayd", &relayd}, {"fwrpcproxd", &rpcproxd}};
  // Checks the four recorders after a save, not just the one concerned, so a signal to the wrong
  // daemon fails too. take() has to empty the recorder, because the next call expects only what
  // came since.
  auto expect_signals = [&](const Unit& u, bool delivered) {
    for (const Seen& s : seen) {
      std::set<int> want;
      if (delivered && u.daemon != nullptr && std::strcmp(u.daemon, s.daemon) == 0) want = {u.sig};
      EXPECT_EQ(s.rec->take(), want) << s.daemon;
    }
  };

  LedgerStandIn ledger;
  ASSERT_EQ(ledger.start(root.path()), 0);
  vku32 lock = 0;
  // The ledger must be running before a lock number can be granted, and saves are recorded only
  // under a granted number.
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  for (const Unit& u : units()) {
    SCOPED_TRACE(u.name);
    ASSERT_EQ(u.save(lock), 0);
    expect_signals(u, true);
    // A change log that refuses the entry: the file is in place all the
    // same, and the daemon is told only where it hears before the log.
    const std::string before = root.read(u.files[0].path);
    // With the file removed, finding it again after the refused save proves that this save wrote
    // it.
    ASSERT_EQ(unlink((root / u.files[0].path).c_str()), 0);
    // A number the ledger did not grant, so the store is written but the log entry is refused.
    const int refused = u.save(lock + 1000);
    if (std::string(u.name) == "rpcmap")
      EXPECT_LT(refused, -1000);
    else
      EXPECT_EQ(refused, (u.tag == CONFL_IMAP || u.tag == CONFL_DCE_RPC) ? -4 : 2);
    EXPECT_EQ(root.read(u.files[0].path).size(), before.size());
    expect_signals(u, u.signal_first);
  }
  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  // A set, because a tag may turn up in several records. Reaching the number of units means each
  // unit's tag was logged at least once.
  std::set<int> tags;
  ConfLReg r;
  while (confl_get_next(&ctx, &r) == 0)
    for (const Unit& u : units())
      if (confl_set_has(r.confs, u.tag)) tags.insert(u.tag);
  confl_close(&ctx);
  EXPECT_EQ(tags.size(), units().size());
  confl_release_lock_ex(lock, -1);
  ledger.stop();
}

// No directory for the files: each writer gives its own code, and nothing
// is recorded or signalled for a save that did not happen.
TEST_F(ProxyStores, UnwritableStoreGivesEachUnitsCodeAndTellsNoOne) {
  // The DCE-RPC daemon is the telling one: it is signalled ahead of the log, yet must still hear
  // nothing when the write itself fails.
  DaemonRecorder rpcproxd("fwrpcproxd"), relayd("fwrelayd");
  ASSERT_EQ(unlink((root / cfg(".keep")).c_str()), 0);
  ASSERT_EQ(rmdir((root / kDir).c_str()), 0);
  // These differ from the codes of a refused log entry, for example 1 against 2 for FTP and -1
  // against -4 for IMAP, so a result shows which step failed.
  const std::map<std::string, int> codes = {{"ftp", 1},   {"telnet", 1}, {"smtp", 1},    {"pop3", 1},
                                            {"imap", -1}, {"socks", 1},  {"rpcmap", -1}, {"rpcprox", -1}};
  for (const Unit& u : units()) {
    SCOPED_TRACE(u.name);
    // A lock number no one granted: recording would fail with another code.
    EXPECT_EQ(u.save(9), codes.at(u.name));
    EXPECT_FALSE(exists(u.files[0].path));
  }
  EXPECT_TRUE(rpcproxd.take().empty());
  EXPECT_TRUE(relayd.take().empty());
}

// Another process holding a unit's lock: the save gives up after its bounded
// wait with 1 and the stored file stays as it was; readers that lock give
// their lock failure.
TEST_F(ProxyStores, LockHeldByAnotherProcessRefusesTheSave) {
  // Covers the bounded waits on the held lock; the last two lines of the test undo it.
  vk_clock_virtual_pauses(true);
  struct Case {
    const char* unit;
    std::string lock;
    // SMTP has 0 because its reader does not wait for the lock; the other three report 1.
    int load_rc;  // the whole-list reader's result while it is held
  } cases[] = {{"ftp", "/vekmar/bin/firewall/run/ftp.lock", 1},
               {"telnet", "/vekmar/bin/firewall/run/telnet.lock", 1},
               {"smtp", kSmtpProgram, 0},
               {"pop3", kPop3Program, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    const Unit* u = nullptr;
    // units() returns a temporary table, so it is kept here for as long as u points into it.
    std::vector<Unit> all = units();
    for (const Unit& x : all)
      if (std::strcmp(x.name, c.unit) == 0) u = &x;
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->save(0), 0);
    const std::string stored = root.read(u->files[0].path);

    // ready tells the parent that the lock is taken; done keeps the child holding it until the
    // parent closes its end.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const std::string lock_path = root / c.lock;
    pid_t kid = fork();
    if (kid == 0) {
      close(ready[0]);
      // If the child kept its own copy of the write end, its read below would never see end of
      // file and it would wait forever.
      close(done[1]);
      // The files under run/ may not exist yet, hence O_CREAT. A read-only descriptor is enough
      // for flock().
      int fd = open(lock_path.c_str(), O_RDONLY | O_CREAT, 0444);
      char b = fd >= 0 && flock(fd, LOCK_EX) == 0 ? '1' : '0';
      (void)!write(ready[1], &b, 1);
      (void)!read(done[0], &b, 1);
      // _exit() skips destructors and exit handlers, so the child does not clean up the test root
      // or report results that belong to the parent.
      _exit(0);
    }
    // With this end closed, a child that dies early makes the parent's read return 0 instead of
    // blocking.
    close(ready[1]);
    close(done[0]);
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    ASSERT_EQ(b, '1');

    // Emptied lists: a save that got through would change the file.
    EXPECT_EQ(std::string(c.unit) == "telnet" ? fw_grava_telnet(nullptr, 0)
              : std::string(c.unit) == "ftp"  ? fw_grava_ftp(nullptr, 0)
              : std::string(c.unit) == "smtp" ? fw_grava_smtp(nullptr, 0)
                                              : fw_grava_pop3(nullptr, 0),
              1);
    EXPECT_EQ(root.read(u->files[0].path), stored);
    std::vector<int> ids;
    EXPECT_EQ(u->load(0, &ids), c.load_rc);
    if (c.load_rc != 0 && std::string(c.unit) == "ftp") {
      // A single FTP context asked for under the lock gives 2, where the whole list gives 1.
      EXPECT_EQ(u->load(5, &ids), 2);
    }

    // This closes the last write end of done, so the child's read returns and it exits, which
    // drops the lock. Waiting for it first makes sure the lock is gone before the save that must
    // succeed.
    close(done[1]);
    close(ready[0]);
    waitpid(kid, nullptr, 0);
    EXPECT_EQ(u->save(0), 0);
  }
  // A program-file lock is never created: without the installed program
  // there is no save.
  ASSERT_EQ(unlink((root / kPop3Program).c_str()), 0);
  EXPECT_EQ(fw_grava_pop3(nullptr, 0), 1);
  EXPECT_FALSE(exists(kPop3Program));
  vk_clock_reset();
  vk_clock_virtual_pauses(false);
}

// Contexts and rules are stored in two files of fixed-size records, with no index between them. A
// context's first rule is found by adding the counts of the contexts before it: the third skips 2
// + 0 and starts at rule 2, byte 560.
TEST_F(ProxyStores, Pop3ContextsFindTheirRulesByTheCountsBeforeThem) {
  contexto_pop3* list = pop3_list({{1, 2}, {2, 0}, {3, 3}});
  // A count that disagrees with the rules linked: the file holds the rules
  // there are, so the third context still finds its own.
  list->prox->n_attachs = 4;
  list->virus.type = ENT_GROUP;  // owns a name array: its pointer must not reach the file
  list->virus.u.set.set_size = 1;
  list->virus.u.set.set_name = static_cast<char*>(rec_calloc(1, ENT_SET_NAME_SIZE));
  ASSERT_EQ(fw_grava_pop3(list, 0), 0);
  libera_contexto_pop3(&list);

  const std::string ctxs = root.read(cfg("contextos-500.pop3"));
  const std::string rules = root.read(cfg("filtros-450.pop3"));
  ASSERT_EQ(ctxs.size(), 3 * 360u);
  // The five rules are 2 + 0 + 3, at 280 bytes each.
  ASSERT_EQ(rules.size(), 5 * 280u);
  const std::string zero8(8, '\0');
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(ctxs.substr(i * 360 + 128, 8), zero8) << i;  // attachs
    EXPECT_EQ(ctxs.substr(i * 360 + 344, 8), zero8) << i;  // prox
  }
  // In the first record the virus entity starts at 136, its union 40 bytes further and the name
  // pointer 8 into the set, which is byte 184.
  EXPECT_EQ(ctxs.substr(136 + 40 + 8, 8), zero8);  // the group's name array
  for (int i = 0; i < 5; i++) EXPECT_EQ(rules.substr(i * 280 + 272, 8), zero8) << i;

  auto rule_names = [](const contexto_pop3* c) {
    std::vector<std::string> out;
    for (const regra_attach* r = c->attachs; r != nullptr; r = r->prox) out.push_back(r->nome);
    return out;
  };
  contexto_pop3* got = nullptr;
  ASSERT_EQ(fw_recebe_pop3(&got, 3), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->prox, nullptr);
  EXPECT_EQ(rule_names(got), (std::vector<std::string>{"r2", "r3", "r4"}));
  // The names themselves are not stored, so the reader must leave the pointer null for the release
  // below to be harmless.
  EXPECT_EQ(got->virus.u.set.set_name, nullptr);
  libera_contexto_pop3(&got);
  EXPECT_EQ(got, nullptr);

  ASSERT_EQ(fw_recebe_pop3(&got, 0), 0);
  std::vector<std::vector<std::string>> split;
  for (const contexto_pop3* c = got; c != nullptr; c = c->prox) split.push_back(rule_names(c));
  // The empty middle entry shows that the stored count was 0 and not the 4 set above.
  EXPECT_EQ(split, (std::vector<std::vector<std::string>>{{"r0", "r1"}, {}, {"r2", "r3", "r4"}}));
  libera_contexto_pop3(&got);
}

TEST_F(ProxyStores, DamagedPop3ImagesGiveTheFailureCode) {
  contexto_pop3* list = pop3_list({{1, 2}, {2, 1}});
  ASSERT_EQ(fw_grava_pop3(list, 0), 0);
  libera_contexto_pop3(&list);
  const std::string ctxs = root.read(cfg("contextos-500.pop3"));
  const std::string rules = root.read(cfg("filtros-450.pop3"));

  // The second context claiming every rule a count can say, with no texts
  // terminated and links full of bytes a reader must not follow.
  std::string huge = ctxs;
  // The rule count is the two bytes at offset 124 of a record. Both are set in the second record,
  // which starts at 360, while the rule file has only three rules.
  huge[360 + 124] = '\xff';
  huge[360 + 125] = '\xff';
  std::string wild = ctxs;
  std::memset(wild.data(), 'x', 38);
  std::memset(wild.data() + 128, 0x41, 8);
  std::memset(wild.data() + 344, 0x41, 8);
  // Marked as a group, so that the reader treats the union as holding a name array and meets the
  // bad pointer written next.
  wild[136 + 38] = ENT_GROUP;
  std::memset(wild.data() + 136 + 48, 0x41, 8);

  // found is the number of contexts returned. A cut at 500 bytes leaves one whole record and 140
  // bytes of the next, and still gives no list at all. The oversized count fails only when context
  // 2 is wanted, because context 1 needs no count after its own.
  struct Case {
    const char* what;
    std::string ctxs, rules;
    int n_ctx;
    int rc;
    int found;
  } cases[] = {
      {"whole", ctxs, rules, 0, 0, 2},
      {"cut context record", ctxs.substr(0, 500), rules, 0, 1, 0},
      {"rule file one record short", ctxs, rules.substr(0, 2 * 280), 0, 1, 0},
      {"rules past the rule file", huge, rules, 2, 1, 0},
      {"first context fine despite the second's count", huge, rules, 1, 0, 1},
      {"wild links and texts", wild, rules, 0, 0, 2},
      {"no contexts", "", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.write(cfg("contextos-500.pop3"), c.ctxs, 0600);
    root.write(cfg("filtros-450.pop3"), c.rules, 0600);
    contexto_pop3* got = nullptr;
    EXPECT_EQ(fw_recebe_pop3(&got, c.n_ctx), c.rc);
    int n = 0;
    for (const contexto_pop3* x = got; x != nullptr; x = x->prox, n++) {
      // A length below the field size means a terminator was found inside the field, even where
      // the stored text had none.
      EXPECT_LT(strnlen(x->nome, sizeof x->nome), sizeof x->nome);
      EXPECT_LT(strnlen(x->e_mail, sizeof x->e_mail), sizeof x->e_mail);
    }
    EXPECT_EQ(n, c.found);
    libera_contexto_pop3(&got);
  }
  // Either file missing: no list, or 2 for a requested context.
  ASSERT_EQ(unlink((root / cfg("filtros-450.pop3")).c_str()), 0);
  contexto_pop3* got = nullptr;
  EXPECT_EQ(fw_recebe_pop3(&got, 0), 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(fw_recebe_pop3(&got, 1), 2);
}

TEST_F(ProxyStores, TelnetContextsNeedTheirAccessFile) {
  contexto_telnet* list = telnet_list({4, 8});
  ASSERT_EQ(fw_grava_telnet(list, 0), 0);
  libera_contexto_telnet(&list);
  // The access file is written empty, yet the reader needs it to be present: once it is removed,
  // the contexts count as absent.
  EXPECT_EQ(root.read(cfg("acesso.telnet")), "");
  ASSERT_EQ(unlink((root / cfg("acesso.telnet")).c_str()), 0);
  contexto_telnet* got = nullptr;
  EXPECT_EQ(fw_recebe_telnet(&got, 0), 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(fw_recebe_telnet(&got, 4), 2);
  EXPECT_EQ(got, nullptr);

  // A document that is not one, and a packed document of the caller's.
  ASSERT_EQ(fw_grava_telnet_empacotado("<contextosTelnet", 16, 0), 0);
  // The packed save stores the caller's 16 bytes without parsing them, so the fault appears only
  // on reading. Getting 3 and not 0 also shows that this save put the access file back.
  EXPECT_EQ(fw_recebe_telnet(&got, 0), 3);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(fw_grava_telnet_empacotado(nullptr, 5, 0), 1);
}

// An image shorter than 6 bytes is not used in part: the 4-byte case would read as 16 and 32, but
// the defaults are returned and written over it. A longer file is read from its first 6 bytes and
// left as it is, extra bytes included.
TEST_F(ProxyStores, SocksImageAndItsDefaults) {
  const std::string defaults("\x58\x02\x14\x00\x00\x00", 6);
  struct Case {
    const char* what;
    std::string file;
    socks_reg want;
    std::string after;
  } cases[] = {
      {"4 bytes", std::string("\x10\x00\x20\x00", 4), {600, 20, 0}, defaults},
      {"empty", "", {600, 20, 0}, defaults},
      {"whole image",
       std::string("\x2c\x01\x05\x00\x01\x00", 6),
       {300, 5, 1},
       std::string("\x2c\x01\x05\x00\x01\x00", 6)},
      {"longer file",
       std::string("\x2c\x01\x05\x00\x01\x00zz", 8),
       {300, 5, 1},
       std::string("\x2c\x01\x05\x00\x01\x00zz", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.write(cfg("parametros.socks"), c.file, 0600);
    socks_reg got;
    // Filled with a value no case expects, so a field the reader leaves unset shows up.
    std::memset(&got, 0x7f, sizeof got);
    EXPECT_EQ(fw_recebe_par_socks(&got), 0);
    EXPECT_EQ(got.timeout, c.want.timeout);
    EXPECT_EQ(got.max_procs, c.want.max_procs);
    EXPECT_EQ(got.autentica, c.want.autentica);
    EXPECT_EQ(root.read(cfg("parametros.socks")), c.after);
  }
  EXPECT_EQ(stat_of(cfg("parametros.socks")).st_mode & 07777, 0600u);  // a file read as it is stays as it is
  root.write(cfg("parametros.socks"), "", 0600);
  socks_reg got{};
  ASSERT_EQ(fw_recebe_par_socks(&got), 0);
  // Falling back to the defaults rewrites the file, which also replaces the mode 0600 with the
  // store's own 0640.
  EXPECT_EQ(stat_of(cfg("parametros.socks")).st_mode & 07777, 0640u);
}

TEST_F(ProxyStores, EmptyPortmapperListRemovesTheFile) {
  fwrpcmap_ctx* list = pmap_list({3});
  ASSERT_EQ(clfwrpcmap_save(list, 0), 0);
  libera_pmap(&list);
  ASSERT_TRUE(exists(cfg("contextos-pmap.510")));
  // Nothing to record either: a lock number no one granted is not used.
  EXPECT_EQ(clfwrpcmap_save(nullptr, 9), 0);
  // An empty list is stored as no file, which the reader then takes as an empty configuration with
  // result 0.
  EXPECT_FALSE(exists(cfg("contextos-pmap.510")));
  fwrpcmap_ctx* got = nullptr;
  EXPECT_EQ(clfwrpcmap_load(&got), 0);
  EXPECT_EQ(got, nullptr);

  root.write(cfg("contextos-pmap.510"), "<pmaps><pmap>", 0640);
  // A file that is present but broken must not pass for an absent one, so it has a code of its
  // own.
  EXPECT_EQ(clfwrpcmap_load(&got), -5);
  EXPECT_EQ(got, nullptr);
}

TEST_F(ProxyStores, DamagedSmtpStreamIsAnErrorNotAShorterList) {
  contexto_smtp* list = smtp_list({1, 2, 3});
  ASSERT_EQ(fw_grava_smtp(list, 0), 0);
  libera_smtp(list);
  const std::string whole = root.read(cfg("contextos-600.smtp"));
  std::string bad_crc = whole;
  // A gzip stream ends with a 4-byte CRC and a 4-byte length, so the sixth byte from the end
  // belongs to the CRC. The XOR is certain to change it while the compressed data stays intact.
  bad_crc[bad_crc.size() - 6] ^= 0x55;
  // Cutting 10 bytes removes the 8-byte trailer and the last 2 bytes before it. The same error is
  // expected when a single context is requested.
  struct Case {
    const char* what;
    std::string file;
    int n_ctx;
    int rc;
  } cases[] = {{"cut", whole.substr(0, whole.size() - 10), 0, 1},
               {"cut, context asked", whole.substr(0, whole.size() - 10), 2, 1},
               {"bad CRC", bad_crc, 0, 1},
               {"not a document", "<smtps><smtp>", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.write(cfg("contextos-600.smtp"), c.file, 0660);
    contexto_smtp* got = nullptr;
    EXPECT_EQ(fw_recebe_smtp(&got, c.n_ctx), c.rc);
    EXPECT_EQ(got, nullptr);
  }
}

}  // namespace
