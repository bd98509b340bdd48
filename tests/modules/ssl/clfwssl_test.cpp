// The SSL proxy's settings and requests: the context stream and the applet
// container checked with gzip and xmllint and read back to the same
// documents, their change log entries and signals, requests to a scripted
// fwtlsproxd on its socket, and the sorted list of logged-in users.
#include "modules/ssl/clfwssl.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledgerstandin.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/proxies/ssl_doc.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfile.h"
#include "store/confl/clfwadminlog.h"
#include "support/daemon_recorder.h"
#include "support/testroot.h"
#include "tlsproxd/tlsproxdstandin.h"

namespace {

constexpr const char* kContexts = "/vekmar/config/firewall/contextos_ssl.gz";
constexpr const char* kApplet = "/vekmar/config/firewall/applet_ssl.gz";

// Takes over a malloc'd buffer: copies n bytes and frees it. A null pointer gives an empty string,
// so "no document" and an empty one look the same here; tests that care check the pointer
// themselves.
std::string take(char* p, int n) {
  std::string s = p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
  std::free(p);
  return s;
}

// Two contexts with a certificate and a key, packed as the configuration
// daemon hands them over.
std::string context_doc() {
  contexto_ssl* a = static_cast<contexto_ssl*>(rec_calloc(1, sizeof(contexto_ssl)));
  contexto_ssl* b = static_cast<contexto_ssl*>(rec_calloc(1, sizeof(contexto_ssl)));
  a->id = 3;
  a->port = 8443;
  a->cert_buf = static_cast<vku8*>(rec_calloc(1, 4));
  // The third of the four bytes is zero, so a packer that treated the certificate as a C string
  // would stop after two bytes; it has to go by cert_len.
  std::memcpy(a->cert_buf, "\x30\x82\x00\x01", 4);
  a->cert_len = 4;
  a->key_pass = rec_strdup("segredo");
  a->conn_tout = 30;
  a->log_tout = 600;
  // Puts b behind a, which fixes the document's order: the reader must give back id 3 first. One
  // libera_ssl call on the head then releases both.
  a->prox = b;
  b->id = 7;
  b->port = 443;
  b->flags = 2;
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_ssl(&text, &len, a), 0);
  libera_ssl(a);
  return take(text, len);
}

// Packs without taking ownership; the caller still releases the list. Used to compare a parsed
// list with the document it came from.
std::string repack(const contexto_ssl* list) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_ssl(&text, &len, list), 0);
  return take(text, len);
}

// The same for the applet record, whose own buffers also stay with the caller.
std::string repack(const ssl_applet_conf& c) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_ssl_applet(&text, &len, &c), 0);
  return take(text, len);
}

class Ssl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The .keep files make the directories exist before a test saves into them.
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/vekmar/bin/firewall/run/.keep", "");
  }
  // The clock offset outlives a test, so one that advanced it would shift the time seen by the
  // next.
  void TearDown() override { vk_clock_reset(); }
  struct stat stat_of(const char* sys) const {
    // Zeroed first: if stat fails, the mode reads as 0 and the caller's comparison fails.
    struct stat st {};
    stat((root / sys).c_str(), &st);
    return st;
  }
  // What the programs that read gzip and XML make of the file, after
  // skipping `skip` bytes of the inflated content: "" when they accept it.
  std::string check_with_tools(const char* sys, int skip) const {
    const std::string path = root / sys;
    std::string text;
    if (run_tool({"gzip", "-t", path}) != 0) return "gzip -t refused";
    if (run_tool({"zcat", path}, &text) != 0) return "zcat failed";
    if (skip > 0) {
      std::string rest;
      // tail counts from 1, so skipping 4 bytes asks for "+5", the fifth byte onward.
      if (run_tool({"tail", "-c", "+" + std::to_string(skip + 1)}, &rest, &text) != 0) return "tail failed";
      text = rest;
    }
    return run_tool({"xmllint", "--noout", "-"}, nullptr, &text) == 0 ? "" : "xmllint refused";
  }
  TestRoot root;
};

TEST_F(Ssl, ContextStreamSavesReadsAndSavesTheSameDocument) {
  const std::string doc = context_doc();
  ASSERT_EQ(fw_grava_ssl_empacotado(doc.data(), static_cast<int>(doc.size()), 0), 0);
  EXPECT_EQ(check_with_tools(kContexts, 0), "");
  // The stream carries the key passphrase, and its mode is tighter than the applet container's
  // 0640: no group access.
  EXPECT_EQ(stat_of(kContexts).st_mode & 07777, 0600u);

  char* back = nullptr;
  int size = -1;
  ASSERT_EQ(fw_recebe_ssl_empacotado(&back, &size), 0);
  EXPECT_EQ(take(back, size), doc);
  contexto_ssl* list = nullptr;
  ASSERT_EQ(fw_recebe_ssl(&list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->id, 3);
  EXPECT_EQ(list->cert_len, 4u);
  // The parsed list must pack to the same bytes as the stored document, which covers the fields
  // not compared one by one above.
  const std::string again = repack(list);
  libera_ssl(list);
  EXPECT_EQ(again, doc);
  ASSERT_EQ(fw_grava_ssl_empacotado(again.data(), static_cast<int>(again.size()), 0), 0);
  ASSERT_EQ(fw_recebe_ssl_empacotado(&back, &size), 0);
  EXPECT_EQ(take(back, size), doc);
}

TEST_F(Ssl, EmptyMissingAndBadContextFiles) {
  // A non-null junk pointer, never dereferenced, so the null seen afterwards proves the call set
  // it.
  char* back = reinterpret_cast<char*>(1);
  int size = -1;
  // No file: no document.
  EXPECT_EQ(fw_recebe_ssl_empacotado(&back, &size), 0);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(fw_recebe_ssl_empacotado(nullptr, &size), -1);
  // A size without data writes nothing.
  EXPECT_EQ(fw_grava_ssl_empacotado(nullptr, 5, 0), -1);
  // Nothing has been saved yet in this test, so a file here could only come from the refused call.
  EXPECT_NE(access((root / kContexts).c_str(), F_OK), 0);
  // An empty document is a valid empty stream, read as none.
  EXPECT_EQ(fw_grava_ssl_empacotado(nullptr, 0, 0), 0);
  EXPECT_EQ(run_tool({"gzip", "-t", root / kContexts}), 0);
  EXPECT_EQ(fw_recebe_ssl_empacotado(&back, &size), 0);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(size, 0);
  // A cut stream is a read error, never a shorter document.
  const std::string doc = context_doc();
  ASSERT_EQ(fw_grava_ssl_empacotado(doc.data(), static_cast<int>(doc.size()), 0), 0);
  const std::string whole = root.read(kContexts);
  // A gzip stream ends in an 8-byte trailer, a CRC and a length. Cutting 6 bytes leaves all the
  // compressed data in place and damages only that trailer, so the reader must check the end of
  // the stream and not just collect what inflates.
  root.write(kContexts, whole.substr(0, whole.size() - 6), 0600);
  EXPECT_EQ(fw_recebe_ssl_empacotado(&back, &size), -4);
  EXPECT_EQ(back, nullptr);
  contexto_ssl* list = nullptr;
  // The parsed form passes on the same read error and sets no list.
  EXPECT_EQ(fw_recebe_ssl(&list), -4);
  EXPECT_EQ(list, nullptr);
}

// A small file that inflates past the reader's bound is refused without the
// reader holding what it claims.
TEST_F(Ssl, StreamInflatingPastTheBoundIsRefused) {
  gzFile f = gzopen((root / kContexts).c_str(), "wb9");
  ASSERT_NE(f, nullptr);
  // One repeated letter compresses to very little, so the file stays small while its content is
  // large.
  const std::vector<char> zeros(1 << 20, 'a');
  // The <= writes one block past the bound: with a bound of 4 MiB, done would run from 0 to 4 MiB
  // and five blocks would be written.
  for (size_t done = 0; done <= kSslMaxContextBytes; done += zeros.size())
    ASSERT_EQ(gzwrite(f, zeros.data(), static_cast<unsigned>(zeros.size())), static_cast<int>(zeros.size()));
  ASSERT_EQ(gzclose(f), Z_OK);
  char* back = nullptr;
  int size = 0;
  EXPECT_EQ(fw_recebe_ssl_empacotado(&back, &size), -4);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(size, 0);
}

TEST_F(Ssl, AppletDefaultsWithoutAFileAndTheContainerRoundTrip) {
  ssl_applet_conf c;
  // Filled with junk, so each default below must have been written by the reader and not left over
  // from a zeroed struct.
  std::memset(&c, 0x5a, sizeof c);
  ASSERT_EQ(fw_recebe_ssl_applet(&c), 0);
  EXPECT_EQ(c.listen_port, 443);
  EXPECT_EQ(c.neg_tout, 15);
  EXPECT_EQ(c.conn_tout, 180);
  EXPECT_EQ(c.cli_auth_domain, 1);
  EXPECT_EQ(c.enabled, 0);
  EXPECT_EQ(c.cert_buf, nullptr);
  EXPECT_STREQ(c.title, "Vekmar Firewall SSL VPN");

  c.enabled = 1;
  c.listen_port = 4433;
  std::snprintf(c.title, sizeof c.title, "%s", "Portal");
  c.login_instructions = rec_strdup("Entre com seu usuario");
  // Packed before the save and before libera_ssl_applet releases the strings; this is the
  // reference for both later reads.
  const std::string doc = repack(c);
  ASSERT_EQ(fw_grava_ssl_applet(&c, 0), 0);
  libera_ssl_applet(&c, 0);
  // The container puts 4 bytes ahead of the document inside the gzip stream, so xmllint must start
  // at the fifth.
  EXPECT_EQ(check_with_tools(kApplet, 4), "");
  const struct stat st = stat_of(kApplet);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Giving a file to a group one is not in needs privileges, so the group is checked only when the
  // test runs as root.
  if (geteuid() == 0) {
    const group* g = getgrnam("daemon");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }

  ssl_applet_conf back{};
  ASSERT_EQ(fw_recebe_ssl_applet(&back), 0);
  EXPECT_EQ(back.listen_port, 4433);
  EXPECT_STREQ(back.login_instructions, "Entre com seu usuario");
  EXPECT_EQ(repack(back), doc);
  ASSERT_EQ(fw_grava_ssl_applet(&back, 0), 0);
  libera_ssl_applet(&back, 0);
  ssl_applet_conf third{};
  ASSERT_EQ(fw_recebe_ssl_applet(&third), 0);
  EXPECT_EQ(repack(third), doc);
  libera_ssl_applet(&third, 0);

  // A container whose document does not parse.
  const char junk[] = "<data><ssl_applet><title>";
  // Written through save_gz_file so that the container itself is valid and the failure comes from
  // the unclosed tags. sizeof junk - 1 leaves out the terminating NUL.
  ASSERT_EQ(save_gz_file((root / kApplet).c_str(), (root / kApplet).c_str(), 0640, junk, sizeof junk - 1), 0);
  ssl_applet_conf bad{};
  EXPECT_EQ(fw_recebe_ssl_applet(&bad), -11);
  // After the failed parse the record must hold no stray pointer, since it is released next.
  EXPECT_EQ(bad.login_instructions, nullptr);
  libera_ssl_applet(&bad, 0);
}

// Each save is recorded under its tag and heard by the daemons as they
// expect it; a refused change log leaves the file and, for the contexts,
// tells no one.
TEST_F(Ssl, SavesAreRecordedAndSignalled) {
  DaemonRecorder tlsproxd("fwtlsproxd"), webproxd("fwwebproxd");
  LedgerStandIn ledger;
  ASSERT_EQ(ledger.start(root.path()), 0);
  vku32 lock = 0;
  // The lock comes from the running ledger; the saves below pass it on so that the change log
  // accepts their entries.
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  const std::string doc = context_doc();
  ssl_applet_conf applet{};
  applet.listen_port = 443;

  ASSERT_EQ(fw_grava_ssl_empacotado(doc.data(), static_cast<int>(doc.size()), lock), 0);
  // take() hands over what arrived since the last take, so each pair of checks belongs to the save
  // just above it. A context save concerns fwtlsproxd alone; an applet save reaches both daemons,
  // with a different signal for each.
  EXPECT_EQ(tlsproxd.take(), std::set<int>{SIGHUP});
  EXPECT_EQ(webproxd.take(), std::set<int>{});
  ASSERT_EQ(fw_grava_ssl_applet(&applet, lock), 0);
  EXPECT_EQ(tlsproxd.take(), std::set<int>{SIGWINCH});
  EXPECT_EQ(webproxd.take(), std::set<int>{SIGIO});

  // Removed so that finding the file again proves that the refused save below wrote it.
  ASSERT_EQ(unlink((root / kContexts).c_str()), 0);
  // lock + 1000 is not the lock that was granted, so the log refuses the entry after the file is
  // written.
  EXPECT_EQ(fw_grava_ssl_empacotado(doc.data(), static_cast<int>(doc.size()), lock + 1000), -4);
  EXPECT_EQ(access((root / kContexts).c_str(), F_OK), 0);
  EXPECT_EQ(tlsproxd.take(), std::set<int>{});
  // The return code is the same -4, yet both daemons still get the applet signals, unlike the
  // context case.
  EXPECT_EQ(fw_grava_ssl_applet(&applet, lock + 1000), -4);
  EXPECT_EQ(tlsproxd.take(), std::set<int>{SIGWINCH});
  EXPECT_EQ(webproxd.take(), std::set<int>{SIGIO});

  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  std::set<int> tags;
  ConfLReg r;
  // Reads on until confl_get_next returns non-zero. A set is used because entries may repeat a tag
  // or carry others; what counts is that both tags occur.
  while (confl_get_next(&ctx, &r) == 0)
    for (ConfLTag t : {CONFL_SSL, CONFL_SSL_APPLET})
      if (confl_set_has(r.confs, t)) tags.insert(t);
  confl_close(&ctx);
  EXPECT_EQ(tags, (std::set<int>{CONFL_SSL, CONFL_SSL_APPLET}));
  // Released while the ledger still runs.
  confl_release_lock_ex(lock, -1);
  ledger.stop();
}

std::vector<vku8> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The result and size start at 0xffffffff, a value no case expects, so a zero shows that the call
// wrote it. data() gives up the reply: it copies size bytes, frees the buffer and clears the
// pointer, so a second call returns an empty string and does not free twice.
struct Exchange {
  int rc = 0;
  vku32 result = 0xffffffff;
  vku32 size = 0xffffffff;
  void* reply = nullptr;
  std::string data() {
    std::string s = reply != nullptr ? std::string(static_cast<char*>(reply), size) : "";
    std::free(reply);
    reply = nullptr;
    return s;
  }
};

Exchange request(vku32 op, const std::string& data) {
  Exchange e;
  // Empty data goes in as a null pointer with size 0, the accepted form for no payload; null with
  // a non-zero size is refused.
  e.rc = fw_tlsproxd_send_requisition(op, static_cast<vku32>(data.size()), data.empty() ? nullptr : data.data(),
                                      &e.result, &e.size, &e.reply);
  return e;
}

TEST_F(Ssl, RequestsAgainstTheScriptedDaemon) {
  using Mode = TlsproxdStandIn::Mode;
  struct Case {
    const char* name;
    Mode mode;
    vku32 result;
    std::string reply;
    size_t cut_at;
    long long announced;
    int rc;
    vku32 want_result;
    std::string want_data;
  };
  // A close after n header bytes returns n - 7: 0 bytes give -7 and 3 give -4. At 7 that sum would
  // be 0, hence the separate -8. A cut at 10 lies past the header, inside the six data bytes, and
  // gives -10. A daemon result of 5 returns 1 and drops the data. An announced size of -1 leaves
  // the real one in place.
  const Case cases[] = {
      {"reply with data", Mode::reply, 0, "usuarios", 0, -1, 0, 0, "usuarios"},
      {"empty reply", Mode::reply, 0, "", 0, -1, 0, 0, ""},
      {"result code", Mode::reply, 5, "ignored", 0, -1, 1, 5, ""},
      {"header cut after 3 bytes", Mode::cut, 0, "abc", 3, -1, -4, 0, ""},
      // Bytes received minus 7 would make this a success with no data.
      {"header cut after 7 bytes", Mode::cut, 0, "abc", 7, -1, -8, 0, ""},
      {"closed connection", Mode::close, 0, "", 0, -1, -7, 0, ""},
      {"closed inside the data", Mode::cut, 0, "abcdef", 10, -1, -10, 0, ""},
      {"size beyond the bound", Mode::reply, 0, "abc", 0, static_cast<long long>(kTlsproxdMaxReply) + 1, -9, 0, ""},
  };
  TlsproxdStandIn d;
  ASSERT_EQ(d.start(root.path()), 0);
  // One daemon serves all cases and is scripted anew before each request, so a failed exchange
  // must not spoil the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.script(c.mode, c.result, bytes(c.reply), c.cut_at, c.announced);
    Exchange e = request(42, "pedido");
    EXPECT_EQ(e.rc, c.rc);
    EXPECT_EQ(e.result, c.want_result);
    EXPECT_EQ(e.size, c.want_data.size());
    EXPECT_EQ(e.data(), c.want_data);
  }
  const auto got = d.requests();
  // Every case reached the daemon, including those whose reply was cut or closed.
  ASSERT_EQ(got.size(), std::size(cases));
  EXPECT_EQ(got[0].op, 42u);
  EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), "pedido");

  // Out arguments are optional: an unwanted reply is freed.
  d.script(Mode::reply, 0, bytes("xyz"));
  EXPECT_EQ(fw_tlsproxd_send_requisition(1, 0, nullptr, nullptr, nullptr, nullptr), 0);
  // A size without data is refused before anything is sent.
  Exchange e;
  EXPECT_EQ(fw_tlsproxd_send_requisition(1, 4, nullptr, &e.result, &e.size, &e.reply), -1);
  EXPECT_EQ(e.result, 0u);
  // The extra one is the request without out arguments; the refused call added none.
  EXPECT_EQ(d.requests().size(), std::size(cases) + 1);
  d.stop();
  // No daemon.
  EXPECT_EQ(request(1, "").rc, -3);
}

// A daemon that never answers costs its caller 3 seconds on the system's
// clock, not forever, and gives -8 with a result code of 0.
TEST_F(Ssl, SilentDaemonTimesOutOnTheClock) {
  TlsproxdStandIn d;
  ASSERT_EQ(d.start(root.path()), 0);
  d.script(TlsproxdStandIn::Mode::silence);
  std::atomic<bool> done{false};
  Exchange e;
  // The call blocks, so it runs in its own thread while this one moves the clock. e is read again
  // only after join; done is atomic because it is polled before that.
  std::thread t([&] {
    e = request(9, "x");
    done = true;
  });
  // Waits up to 10 real seconds (1000 times 10 ms) for the request to arrive, so that the caller
  // is already waiting for its reply when the clock moves.
  for (int i = 0; i < 1000 && d.requests().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(d.requests().size(), 1u);
  vk_clock_advance(2);
  // Real time for a caller that gives up too early to show itself: the clock stands at 2 of the 3
  // seconds. The next advance brings it to 4, past the limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "gave up before 3 seconds on the clock";
  vk_clock_advance(2);
  t.join();
  EXPECT_EQ(e.rc, -8);
  EXPECT_EQ(e.result, 0u);
  EXPECT_EQ(e.reply, nullptr);
  d.stop();
}

TEST(SslUsers, ListIsSortedDescendingWithoutDuplicates) {
  struct Add {
    vku16 context;
    const char* addr;
    const char* name;
  };
  const Add adds[] = {{2, "10.0.0.1", "b"}, {2, "10.0.0.1", "a"}, {3, "10.0.0.9", "z"}, {2, "10.0.0.1", "b"}};
  tlsproxd_users_ctx* list = fw_init_tlsproxd_user_array_ctx();
  ASSERT_NE(list, nullptr);
  fwtlsproxd_user* array = reinterpret_cast<fwtlsproxd_user*>(1);
  int n = -1;
  // An empty list is a success with a null array and a count of 0, not an error.
  EXPECT_EQ(fw_get_tlsproxd_user_array_from_ctx(list, &array, &n), 0);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(n, 0);
  for (const Add& a : adds) {
    fwtlsproxd_user u{};
    u.context = a.context;
    u.cli_addr = inet_addr(a.addr);
    std::snprintf(u.name, sizeof u.name, "%s", a.name);
    std::snprintf(u.profile, sizeof u.profile, "perfil-%s", a.name);
    u.log_time = 1000;
    u.http_serial_num = 77;  // not kept by the list
    ASSERT_EQ(fw_add_tlsproxd_user_to_ctx(list, &u), 0);
  }
  // Addresses compare as stored, so a later octet of a network-order address
  // weighs most on this machine.
  ASSERT_EQ(fw_add_tlsproxd_user_to_ctx_ex(list, 2, inet_addr("9.0.0.2"), "c", "p", "dom", 5), 0);
  ASSERT_EQ(fw_get_tlsproxd_user_array_from_ctx(list, &array, &n), 0);
  ASSERT_EQ(n, 4);
  const std::vector<std::pair<int, std::string>> want = {{3, "z"}, {2, "c"}, {2, "b"}, {2, "a"}};
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(array[i].context, want[static_cast<size_t>(i)].first) << i;
    EXPECT_EQ(array[i].name, want[static_cast<size_t>(i)].second) << i;
    EXPECT_EQ(array[i].http_serial_num, 0u);
  }
  EXPECT_STREQ(array[2].profile, "perfil-b");
  EXPECT_STREQ(array[1].domain, "dom");
  // The array belongs to the caller and is freed apart from the list.
  std::free(array);
  fw_free_tlsproxd_user_array_ctx(list);
}

}  // namespace
