// The web proxy's configuration: the advertising-site list as fwsitefilterd
// reads it, the global settings (read back by xmllint, the captive portal's
// SSH account checked by the real sshd, the daemons told through their pid
// files, the site-login timeout given to the kernel stand-in), the HTTPS
// settings in their gzip container, the web hits from the fwstatexd
// stand-in, and which entities the settings use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kernel/kernelstandin.h"
#include "modules/http/clfwhttp.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "statex/statexstandin.h"
#include "store/kernel/fwclcarg.h"
#include "support/daemon_recorder.h"
#include "support/modfix.h"
#include "support/testroot.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSshdConfig = "/etc/ssh/sshd_config";

class Http : public ::testing::Test {
 protected:
  // fw_close runs before and after every test, so that none begins with a kernel connection from a
  // test whose root is gone.
  void SetUp() override {
    fw_close();
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/vekmar/bin/firewall/run/.keep", "");
  }
  void TearDown() override { fw_close(); }

  // Gives the path inside the test root, for calls that work on the real file system. root.write
  // and root.read take the path without it.
  std::string file(const char* sys) const { return root / sys; }

  TestRoot root;
};

// Owns a settings record built in the test.
struct Settings {
  // Starts all zero and is released by libera_http_reg, so lists hung on it must come from the
  // rec_ allocator, as those of names() do.
  http_reg* r = static_cast<http_reg*>(rec_calloc(1, sizeof(http_reg)));
  Settings() = default;
  ~Settings() { libera_http_reg(&r); }
  // A second owner of the same record would release it twice.
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
};

// An entity-name list of the given names.
char* names(const std::vector<std::string>& v) {
  // Every name is followed by a zero byte. The two spare bytes of the zeroed block close the list
  // and make an empty one valid: {"mirrors", "updates"} needs 16 bytes and gets 18.
  std::string all;
  for (const std::string& n : v) all += n + '\0';
  auto* list = static_cast<char*>(rec_calloc(1, all.size() + 2));
  std::memcpy(list, all.data(), all.size());
  return list;
}

// Copies the patterns into strings before the module's array is released, so tests can compare
// them freely. After a failed load the array is null with a count of 0, and the result is empty.
std::vector<std::string> read_ad_sites() {
  char** sites = nullptr;
  int n = 0;
  EXPECT_EQ(fw_recebe_ad_sites(&sites, &n), 0);
  std::vector<std::string> v(sites, sites + n);
  fw_libera_ad_sites(sites, n);
  return v;
}

// ---- advertising-site patterns

TEST_F(Http, NoAdSiteFileGivesTheBuiltInListAndCreatesNone) {
  const std::vector<std::string> sites = read_ad_sites();
  ASSERT_EQ(sites.size(), 16u);
  // Positions 1 to 8 hold the general patterns. Together with the two checked below they pin the
  // order of the list as well as its content.
  const std::vector<std::string> generic(sites.begin() + 1, sites.begin() + 9);
  EXPECT_EQ(generic, (std::vector<std::string>{"ad.*", "*/ad", "ads.*", "*/ads", "banner.*", "banners.*", "*/banner",
                                               "*/banners"}));
  EXPECT_EQ(sites[10], "adserver.*");
  EXPECT_EQ(sites[11], "adserv.*");
  EXPECT_FALSE(fs::exists(file(kAdSitesFile)));
}

TEST_F(Http, AdSiteLinesBecomePatterns) {
  // 130 short patterns, s0 to s129, enough to make the loader enlarge its array more than once on
  // the way.
  std::string many_text;
  std::vector<std::string> many;
  for (int i = 0; i < 130; ++i) {
    many.push_back("s" + std::to_string(i));
    many_text += many.back() + "\n";
  }
  // A line is taken in pieces of at most 249 characters, so 300 give 249 and 51. With exactly 249,
  // the newline is still to be read after the full piece and must not turn into an empty pattern.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> sites;
  } cases[] = {
      {"last line without a newline", "one\ntwo", {"one", "two"}},
      {"300 characters: 249 and 51",
       std::string(249, 'a') + std::string(51, 'b') + "\n",
       {std::string(249, 'a'), std::string(51, 'b')}},
      {"249 characters and the newline: one", std::string(249, 'c') + "\nd\n", {std::string(249, 'c'), "d"}},
      {"blank lines give nothing", "\n\nx\n\n\ny\n", {"x", "y"}},
      {"an empty file: no pattern", "", {}},
      {"more than one growth step of the array", many_text, many},
  };
  for (const Case& k : cases) {
    root.write(kAdSitesFile, k.text);
    EXPECT_EQ(read_ad_sites(), k.sites) << k.what;
  }
  // Memory running out part way, also at the last line: nothing is handed
  // back, and nothing read is left allocated.
  for (const char* text : {"a\nb\nc\n", "a\nb"}) {
    root.write(kAdSitesFile, text);
    // Lets the first allocation pass and refuses the second, so the load fails when it already
    // holds memory. The lambda captures nothing, which lets it serve as a plain function pointer.
    rec_set_alloc_hook([](unsigned long call) { return call != 2; });
    char** sites = nullptr;
    int n = -1;
    EXPECT_EQ(fw_recebe_ad_sites(&sites, &n), 1) << text;
    // Taken out at once, or the refusal would also hit later code that uses the same allocator.
    rec_set_alloc_hook(nullptr);
    EXPECT_EQ(sites, nullptr);
    EXPECT_EQ(n, 0);
  }
  // Something that is not a readable file is an error, not the built-in list.
  fs::remove(file(kAdSitesFile));
  fs::create_directory(file(kAdSitesFile));
  char** sites = nullptr;
  int n = -1;
  EXPECT_EQ(fw_recebe_ad_sites(&sites, &n), 1);
  EXPECT_EQ(sites, nullptr);
  EXPECT_EQ(n, 0);
}

TEST_F(Http, AdSitesSaveIsRecordedThenToldToTheAnalyser) {
  AdminLock admin(root);
  DaemonRecorder analyser("fwsitefilterd");
  std::vector<std::string> want = {"*.example.com", "ads.*"};
  // sites holds pointers into these strings, and short texts are stored inside the string objects
  // themselves. Growing the vector would move the objects and leave the pointers dangling, hence
  // room for the third pattern up front.
  want.reserve(3);  // the pointers below stay valid
  std::vector<char*> sites;
  for (std::string& s : want) sites.push_back(s.data());

  EXPECT_EQ(fw_grava_ad_sites(sites.data(), 2, admin.lock()), 0);
  EXPECT_EQ(root.read(kAdSitesFile), "*.example.com\nads.*\n");
  EXPECT_EQ(fs::status(file(kAdSitesFile)).permissions(), fs::perms(0640));
  EXPECT_EQ(read_ad_sites(), want);
  EXPECT_TRUE(AdminLock::logged(CONFL_AD_SITES));
  EXPECT_EQ(analyser.take(), std::set<int>{SIGUSR2});

  // A refused change log: the list stays saved, the analyser is not told.
  want.push_back("banner.*");
  sites.push_back(want.back().data());
  // 2 means saved but not recorded, unlike the 1 further down, where the file was left alone.
  EXPECT_EQ(fw_grava_ad_sites(sites.data(), 3, admin.wrong()), 2);
  EXPECT_EQ(read_ad_sites(), want);
  EXPECT_TRUE(analyser.take().empty());

  // A pattern with a line break would be read back as two: refused.
  char bad[] = "a\nb";
  char* one[] = {bad};
  EXPECT_EQ(fw_grava_ad_sites(one, 1, admin.lock()), 1);
  EXPECT_EQ(read_ad_sites(), want);
  EXPECT_TRUE(analyser.take().empty());
}

// ---- global settings

TEST_F(Http, MissingSettingsAreCreatedWithTheDefaultsAndNobodyIsTold) {
  // The lock and the recorders are here to show that nothing happens: creating the defaults is no
  // change by an administrator, so it is neither logged nor signalled.
  AdminLock admin(root);
  DaemonRecorder proxy("fwwebproxd"), personad("fwpersonad");
  http_reg* r = nullptr;
  // A missing file counts as success: the caller gets a filled record and the same defaults are
  // written to disk.
  ASSERT_EQ(fw_recebe_par_http(&r), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->java, 1);
  EXPECT_EQ(r->client_timeout, 30);
  EXPECT_EQ(r->keep_alive_timeout, 10);
  EXPECT_EQ(r->server_timeout, 30);
  EXPECT_EQ(r->https_timeout, 30);
  EXPECT_EQ(r->n_procs, 3);
  EXPECT_EQ(r->hit_list_timeout, 15);
  EXPECT_EQ(r->av_download_http_screen, 1);
  EXPECT_EQ(r->cli_auth_domain, 1);
  EXPECT_EQ(r->wlp, 0);
  EXPECT_EQ(r->s_login.timeout, 0u);
  ASSERT_NE(r->block_files.mime_types, nullptr);
  EXPECT_STREQ(r->block_files.mime_types, "application/x-msn-messenger");
  libera_http_reg(&r);

  expect_xml_file(file(kHttpParFile));
  EXPECT_EQ(fs::status(file(kHttpParFile)).permissions(), fs::perms(0640));
  EXPECT_FALSE(AdminLock::logged(CONFL_HTTP));
  EXPECT_TRUE(proxy.take().empty());
  EXPECT_TRUE(personad.take().empty());
}

TEST_F(Http, SavedSettingsTellEachDaemonAndTheKernel) {
  KernelStandIn kernel;
  ASSERT_EQ(kernel.start(root.path()), 0);
  AdminLock admin(root);
  // Each daemon expects its own signal. The rows are in the order in which the recorders are made,
  // so index i belongs to the same daemon in both.
  struct Told {
    const char* daemon;
    int sig;
  } told[] = {{"fwwebproxd", SIGHUP},
              {"fwsitefilterd", SIGUSR1},
              {"fwdlscand", SIGHUP},
              {"fwtlsproxd", SIGPWR},
              {"fwpersonad", SIGPWR}};
  // Held by pointer, so a recorder keeps its address while the vector grows.
  std::vector<std::unique_ptr<DaemonRecorder>> rec;
  for (const Told& t : told) rec.push_back(std::make_unique<DaemonRecorder>(t.daemon));

  Settings s;
  s.r->s_login.timeout = 600;
  std::strcpy(s.r->s_login.title, "Sign in");
  ASSERT_EQ(fw_grava_par_http_ex(s.r, admin.lock(), 1), 0);
  for (size_t i = 0; i < rec.size(); ++i) EXPECT_EQ(rec[i]->take(), std::set<int>{told[i].sig}) << told[i].daemon;
  EXPECT_TRUE(AdminLock::logged(CONFL_HTTP));
  // Parameter 49 carries the site-login timeout as a 4-byte number, so 600 must arrive there
  // unchanged.
  const auto param = kernel.parameter(49);
  ASSERT_TRUE(param.has_value());
  vku32 sent = 0;
  std::memcpy(&sent, param->data(), sizeof sent);
  EXPECT_EQ(sent, 600u);
  expect_xml_file(file(kHttpParFile));

  http_reg* back = nullptr;
  ASSERT_EQ(fw_recebe_par_http(&back), 0);
  EXPECT_EQ(back->s_login.timeout, 600u);
  EXPECT_STREQ(back->s_login.title, "Sign in");
  libera_http_reg(&back);

  // Without `avisa`, or with a refused change log, the file is saved and
  // nobody is told.
  s.r->s_login.timeout = 700;
  // The three saves use 600, 700 and 800, so a value found later tells which save it came from.
  EXPECT_EQ(fw_grava_par_http_ex(s.r, admin.lock(), 0), 0);
  s.r->s_login.timeout = 800;
  EXPECT_EQ(fw_grava_par_http_ex(s.r, admin.wrong(), 1), 2);
  for (auto& r : rec) EXPECT_TRUE(r->take().empty());
  // Still 600 after two further saves: the kernel is told in the same last step as the daemons,
  // which neither of them reached.
  std::memcpy(&sent, kernel.parameter(49)->data(), sizeof sent);
  EXPECT_EQ(sent, 600u);
  ASSERT_EQ(fw_recebe_par_http(&back), 0);
  // The file, in contrast, holds the value of the refused save, because it is written before the
  // change log is asked.
  EXPECT_EQ(back->s_login.timeout, 800u);
  libera_http_reg(&back);
  kernel.stop();
}

TEST_F(Http, UnreadableSettingsAreAnErrorAndNotReplaced) {
  root.write(kHttpParFile, "<data><HTTP>");
  http_reg* r = nullptr;
  // Unlike a missing file, a damaged one is not replaced by defaults, so what is left of the
  // administrator's settings stays on disk.
  EXPECT_LT(fw_recebe_par_http(&r), 0);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(root.read(kHttpParFile), "<data><HTTP>");
  // The two queries have no way to report a read error: with unreadable settings the portal counts
  // as off and no entity as used.
  EXPECT_EQ(clfwhttp_is_wlp_enabled(), 0);
  Entity e{};
  std::strcpy(e.name, "urlagent");
  EXPECT_EQ(fw_check_http_ents(&e), 0);
  EXPECT_EQ(fw_grava_par_http_ex(nullptr, 0, 0), 1);
}

// The captive portal's account may log in by SSH exactly while the portal
// and the proxy's authentication are both on; the real sshd checks each
// configuration that is installed.
TEST_F(Http, CaptivePortalAccountFollowsTheSwitches) {
  mkdir("/run/sshd", 0755);  // sshd -t refuses to run without it
  // A host key made for this test, so that sshd can check a configuration on a machine that has no
  // keys of its own.
  const std::string key = root / "/hostkey";
  ASSERT_EQ(run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}), 0);
  // Inside the test root sshd is a small script that runs the real one with the caller's arguments
  // and adds the test's key, so the module's own check uses the real parser.
  root.write("/usr/sbin/sshd", "#!/bin/sh\nexec /usr/sbin/sshd \"$@\" -h '" + key + "'\n", 0755);
  // The service script does nothing and succeeds, so no real sshd is restarted.
  root.write("/etc/init.d/sshd", "#!/bin/sh\nexit 0\n", 0755);
  root.write(kSshdConfig, "PermitRootLogin no\nAllowUsers root\n", 0600);

  // The rows build on each other, since each save edits the file left by the one before: the
  // account is added, taken out when authentication goes off, added again, and taken out when the
  // portal goes off.
  struct Case {
    vki8 wlp, auth;
    const char* config;
  } cases[] = {
      {1, 1, "PermitRootLogin no\nAllowUsers root wlp\n"},
      {1, 0, "PermitRootLogin no\nAllowUsers root\n"},
      {1, 1, "PermitRootLogin no\nAllowUsers root wlp\n"},
      {0, 1, "PermitRootLogin no\nAllowUsers root\n"},
  };
  Settings s;
  for (const Case& k : cases) {
    s.r->wlp = k.wlp;
    s.r->autentica_http = k.auth;
    // Neither recorded nor announced, yet the SSH configuration follows, so that step does not
    // depend on `avisa`.
    ASSERT_EQ(fw_grava_par_http_ex(s.r, 0, 0), 0);
    EXPECT_EQ(root.read(kSshdConfig), k.config) << int(k.wlp) << int(k.auth);
    EXPECT_EQ(run_tool({"/usr/sbin/sshd", "-t", "-f", root / kSshdConfig, "-h", key}), 0);
    // This answer follows the portal switch alone: in the second row it is 1 although the account
    // has been taken out of AllowUsers.
    EXPECT_EQ(clfwhttp_is_wlp_enabled(), k.wlp);
  }
  // sshd refusing the edited file, or no file at all: 11.
  fs::remove(file(kSshdConfig));
  EXPECT_EQ(clfwwlp_enable_ssh_user(), 11);
  // Taking the account out of a missing file is an error as well, not a case of nothing to do.
  EXPECT_EQ(clfwwlp_disable_ssh_user(), 11);
}

TEST_F(Http, EntitiesUsedByTheSettings) {
  Settings s;
  std::strcpy(s.r->url_ent_name, "urlagent");
  std::strcpy(s.r->av_ent_name, "avagent");
  // The lists now belong to the record and are released with it when s goes out of scope.
  s.r->av_online.excluded_sites_ents = names({"trusted"});
  s.r->av_download.excluded_sites_ents = names({"mirrors", "updates"});
  s.r->block_files.excluded_sites_ents = names({"intranet"});
  ASSERT_EQ(fw_grava_par_http_ex(s.r, 0, 0), 0);

  // "updates" is second in its list, so the search has to go past the first name. "mirror" is just
  // the beginning of "mirrors" and must not match, and an empty name matches nothing even though
  // unused name fields are empty too.
  struct Case {
    const char* name;
    vku8 type;
    int used;
  } cases[] = {
      {"urlagent", ENT_HOST, 1},
      {"avagent", ENT_HOST, 1},
      {"trusted", ENT_SEARCH_PATTERNS, 1},
      {"updates", ENT_SEARCH_PATTERNS, 1},
      {"intranet", ENT_SEARCH_PATTERNS, 1},
      {"intranet", ENT_HOST, 0},  // only pattern lists are sites
      {"mirror", ENT_SEARCH_PATTERNS, 0},
      {"other", ENT_HOST, 0},
      {"", ENT_HOST, 0},
  };
  for (const Case& k : cases) {
    Entity e{};
    std::strcpy(e.name, k.name);
    e.type = k.type;
    EXPECT_EQ(fw_check_http_ents(&e), k.used) << k.name << " " << int(k.type);
  }
  Entity full{};
  // No zero byte is left in the field, so a comparison has to stop at the field's size and not
  // look for an end mark.
  std::memset(full.name, 'x', sizeof full.name);  // a name that fills its field
  full.type = ENT_SEARCH_PATTERNS;
  EXPECT_EQ(fw_check_av_def_ents(&s.r->av_online, &full), 0);
  EXPECT_EQ(fw_check_av_def_ents(nullptr, &full), 0);
}

// ---- HTTPS inspection

TEST_F(Http, HttpsSettingsSignalTheProxyBeforeTheyAreRecorded) {
  // Without a file this loader reports success and a null record; it makes no defaults, so callers
  // have to check the pointer.
  https_conf* none = nullptr;
  ASSERT_EQ(clfw_recebe_https_conf(&none), 0);
  EXPECT_EQ(none, nullptr);

  AdminLock admin(root);
  DaemonRecorder proxy("fwwebproxd");
  auto* c = static_cast<https_conf*>(rec_calloc(1, sizeof(https_conf)));
  c->flags = 5;
  c->key_pass = rec_strdup("secret");
  c->error_key_pass = rec_strdup("");
  ASSERT_EQ(clfw_grava_https_conf(c, admin.lock()), 0);
  // SIGPWR here, while the general settings reach the same daemon as SIGHUP.
  EXPECT_EQ(proxy.take(), std::set<int>{SIGPWR});
  EXPECT_TRUE(AdminLock::logged(CONFL_HTTPS));
  expect_gz_doc(file(kHttpsFile));
  EXPECT_EQ(fs::status(file(kHttpsFile)).permissions(), fs::perms(0640));
  https_conf* back = nullptr;
  ASSERT_EQ(clfw_recebe_https_conf(&back), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->flags, 5u);
  EXPECT_STREQ(back->key_pass, "secret");
  libera_https_conf(&back);

  c->flags = 6;
  EXPECT_EQ(clfw_grava_https_conf(c, admin.wrong()), -2);
  // The signal arrives although the change log refused, which shows that it is sent before the log
  // is written. The general settings do it the other way round.
  EXPECT_EQ(proxy.take(), std::set<int>{SIGPWR});
  ASSERT_EQ(clfw_recebe_https_conf(&back), 0);
  EXPECT_EQ(back->flags, 6u);
  libera_https_conf(&back);
  libera_https_conf(&c);

  // No settings: an empty container, read back as an all-zero record.
  ASSERT_EQ(clfw_grava_https_conf(nullptr, 0), 0);
  EXPECT_EQ(run_tool({"gzip", "-t", file(kHttpsFile)}), 0);
  ASSERT_EQ(clfw_recebe_https_conf(&back), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->flags, 0u);
  EXPECT_EQ(back->cert_buf, nullptr);
  libera_https_conf(&back);

  // A container whose text does not unpack, and a file that is no
  // container (its first bytes read as a length beyond its end).
  const std::string path = file(kHttpsFile);
  // 13 is the full length of "<data><HTTPS>", so the container itself is intact and just the
  // document inside ends too early. That gives -1, while a file that is no container gives -2.
  ASSERT_EQ(save_gz_file(path.c_str(), path.c_str(), 0640, "<data><HTTPS>", 13), 0);
  EXPECT_EQ(clfw_recebe_https_conf(&back), -1);
  EXPECT_EQ(back, nullptr);
  root.write(kHttpsFile, "not a container");
  EXPECT_EQ(clfw_recebe_https_conf(&back), -2);
  EXPECT_EQ(back, nullptr);
}

// ---- web hits

TEST_F(Http, WebHitsAreWholeRecordsOfTheCluster) {
  StatexStandIn statex;
  ASSERT_EQ(statex.start(root.path()), 0);
  // Zeroed records with one mark in each: a serial in the first and a url in the second, so a
  // wrong step between them would be noticed.
  fwsitefilterd_saved_hit two[2] = {};
  two[0].serial = 7;
  std::strcpy(two[1].url, "http://example.com/");
  std::vector<vku8> bytes(reinterpret_cast<vku8*>(two), reinterpret_cast<vku8*>(two) + sizeof two);
  // Pins the record size the lengths below are built on: 2 x 188 = 376.
  ASSERT_EQ(bytes.size(), 376u);

  // The answer must be a whole number of 188-byte records. 200 bytes are one record and 12 left
  // over, which is refused outright instead of giving the first one; no bytes at all is a valid,
  // empty answer.
  struct Case {
    size_t len;
    int rc, count;
  } cases[] = {{376, 0, 2}, {200, -3, 0}, {188, 0, 1}, {0, 0, 0}};
  for (const Case& k : cases) {
    statex.set_data(FWSTATEXD_CONV_WWW_SESS, std::vector<vku8>(bytes.begin(), bytes.begin() + k.len));
    fwsitefilterd_saved_hit* hits = nullptr;
    int n = -1;
    EXPECT_EQ(clfwhttp_get_sess_list(&hits, &n), k.rc) << k.len;
    EXPECT_EQ(n, k.count) << k.len;
    if (k.count >= 1) {
      EXPECT_EQ(hits[0].serial, 7u);
    }
    if (k.count == 2) {
      EXPECT_STREQ(hits[1].url, "http://example.com/");
    }
    // The hits come from malloc, not from the rec_ allocator, so plain free releases them; after
    // an empty or failed answer it gets a null pointer, which it ignores.
    std::free(hits);
  }
  EXPECT_EQ(statex.queries().back().kind, FWSTATEXD_CONV_WWW_SESS);

  statex.set_status(FWSTATEXD_CONV_WWW_SESS, FWSTATEX_RESP_ERROR_NO_MEMORY);
  fwsitefilterd_saved_hit* hits = nullptr;
  int n = 0;
  // Errors of the statistics connection lie below -10000, apart from this function's own -3. An
  // error status and a daemon that has stopped both end up there.
  EXPECT_LT(clfwhttp_get_sess_list(&hits, &n), -10000);
  statex.stop();
  EXPECT_LT(clfwhttp_get_sess_list(&hits, &n), -10000);
  EXPECT_EQ(hits, nullptr);
}

// ---- site-login page

TEST_F(Http, SiteLoginCopyOwnsItsBuffers) {
  // The source points at local arrays, so a copy that merely took over the pointers would have
  // them freed later; the destination needs buffers of its own.
  vku8 cert[] = {1, 2, 3}, logo[] = {9, 8};
  char pass[] = "pw", text[] = "Use your mail address";
  http_site_login src{};
  src.enable = 1;
  src.cert_buf = cert;
  src.cert_len = 3;
  src.key_pass = pass;
  src.login_instructions = text;
  src.timeout = 900;
  src.flags = 3;
  src.logo_size = 2;
  src.logo_data = logo;
  std::strcpy(src.title, "Guests");
  std::strcpy(src.logo_name, "theirs.png");

  http_site_login dst{};
  // These fields of the destination are filled beforehand because the copy must leave them as they
  // are: the source has another logo name and no redirect address, and neither may come through.
  std::strcpy(dst.logo_name, "mine.png");
  std::strcpy(dst.redirectURL, "http://portal/");
  dst.logo_format = HTTP_SITE_LOGIN_LOGO_GIF;
  ASSERT_EQ(fw_http_site_login_cp(&dst, &src), 0);
  EXPECT_NE(dst.cert_buf, cert);
  EXPECT_EQ(std::memcmp(dst.cert_buf, cert, 3), 0);
  // A buffer the source does not have stays null in the copy and costs no allocation.
  EXPECT_EQ(dst.key_buf, nullptr);
  EXPECT_STREQ(dst.key_pass, "pw");
  EXPECT_NE(dst.login_instructions, text);
  EXPECT_EQ(std::memcmp(dst.logo_data, logo, 2), 0);
  EXPECT_EQ(dst.timeout, 900u);
  EXPECT_STREQ(dst.title, "Guests");
  EXPECT_STREQ(dst.logo_name, "mine.png");
  EXPECT_STREQ(dst.redirectURL, "http://portal/");
  EXPECT_EQ(dst.logo_format, HTTP_SITE_LOGIN_LOGO_GIF);
  // dst itself is a local variable, so its four buffers are released one by one.
  for (void* p : {static_cast<void*>(dst.cert_buf), static_cast<void*>(dst.key_pass),
                  static_cast<void*>(dst.login_instructions), static_cast<void*>(dst.logo_data)})
    rec_free(p);

  // Memory running out at each copy in turn: -1, a cleared destination,
  // and (under the leak checker) nothing left allocated.
  static unsigned long fail_at;
  // Four allocations can fail: certificate, key password, instructions and logo. fail_at is static
  // because the hook is a lambda without captures and could not read an ordinary local.
  for (fail_at = 1; fail_at <= 4; ++fail_at) {
    http_site_login d{};
    // An old title, to prove that a failed copy also clears the fields that need no memory.
    std::strcpy(d.title, "old");
    rec_set_alloc_hook([](unsigned long call) { return call != fail_at; });
    EXPECT_EQ(fw_http_site_login_cp(&d, &src), -1) << fail_at;
    rec_set_alloc_hook(nullptr);
    EXPECT_EQ(d.cert_buf, nullptr);
    EXPECT_STREQ(d.title, "");
  }
}

}  // namespace
