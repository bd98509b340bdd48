// Saving the captive-portal and single-sign-on settings as the configuration
// daemon does: the document stored in its container, the change recorded by
// the fwledgerd stand-in, the daemons told through their pid files, and the
// settings applied to the kernel stand-in (bypass rules, timeout parameter)
// and to the account tools, which are stand-in scripts under the test root
// that log how they were run.  The documents themselves go through
// pack, unpack and pack again and are checked by xmllint.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "modules/captive_portal/clfwcaptive_portal.h"
#include "modules/http/clfwhttp.h"
#include "modules/modfixtures.h"
#include "modules/xsg/clfwxsg.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "store/kernel/fwbypassrules.h"
#include "store/rules/clfwbypass.h"
#include "support/daemon_recorder.h"
#include "support/docfixtures.h"
#include "support/modfix.h"

namespace {

using namespace modfix;

constexpr const char* kToolLog = "/tools.log";

// The account tools as scripts that log their arguments (and, for chpasswd,
// the login its standard input names) and succeed.
void install_account_tools(TestRoot& root) {
  const std::string log = root / kToolLog;
  for (const char* tool : {"useradd", "userdel"})
    root.write(std::string("/usr/sbin/") + tool, std::string("#!/bin/sh\necho ") + tool + " \"$@\" >> '" + log + "'\n",
               0755);
  root.write("/usr/sbin/chpasswd", "#!/bin/sh\necho chpasswd $(cut -d: -f1) >> '" + log + "'\n", 0755);
  root.write(kToolLog, "");
}

std::string gid_of_daemon() { return std::to_string(getgrnam("daemon")->gr_gid); }

// The captive-portal switch of the web proxy's settings, saved as its writer
// saves them.
void set_wlp_switch(int on) {
  http_reg* r = static_cast<http_reg*>(rec_calloc(1, sizeof(http_reg)));
  r->wlp = static_cast<vki8>(on);
  r->autentica_http = 1;
  ASSERT_EQ(fw_grava_par_http_ex(r, 0, 0), 0);
  libera_http_reg(&r);
}

std::vector<std::string> bypass_ips(const KernelStandIn& k) {
  std::vector<std::string> v;
  for (const KernelEntry& e : k.table(kBypassTable))
    for (const fw_bypass_rule& r : ref_of<fw_bypass_rule>(e, 0)) {
      in_addr a{r.ip_src};
      v.push_back(std::string(inet_ntoa(a)) + ":" + std::to_string(r.port) + "/" + std::to_string(r.protocol));
    }
  return v;
}

std::optional<vki32> param(const KernelStandIn& k, int n) {
  auto p = k.parameter(n);
  if (!p) return std::nullopt;
  vki32 v = 0;
  std::memcpy(&v, p->data(), sizeof v);
  return v;
}

struct Portal {
  fwcaptive_portal_conf c{};
  Portal(const char* url, vki32 timeout, const char* password) {
    std::snprintf(c.url, sizeof c.url, "%s", url);
    c.timeout = timeout;
    std::snprintf(c.password, sizeof c.password, "%s", password);
  }
  ~Portal() { fwwlp_conf_release(&c); }
};

struct Sso {
  fwxsg x{};
  Sso(int enable, const char* ip, vki32 timeout, const char* password) {
    x.enable = enable;
    std::snprintf(x.ip, sizeof x.ip, "%s", ip);
    x.timeout = timeout;
    std::snprintf(x.password, sizeof x.password, "%s", password);
  }
  ~Sso() { clfwxsg_release(&x); }
};

enum class Lock { kGranted, kZero, kNotGranted };

int lock_of(const AdminLock& admin, Lock l) {
  return l == Lock::kGranted ? admin.lock() : l == Lock::kZero ? 0 : admin.wrong();
}

class ServiceSave : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/vekmar/bin/firewall/run/.keep", "");
    install_account_tools(root);
    save_table({host("ssohost", "10.0.0.7"), host("oldsso", "10.0.0.9"), network("lan", "10.0.0.0", "255.0.0.0")});
  }
  std::string tool_log() { return root.read(kToolLog); }
};

// The old service (installed by an applied save) and then a new save, with
// what each must leave: the store, the change log, the signals, the
// bypass rules, the account calls and the timeout in the kernel.
TEST_F(ServiceSave, PortalSaves) {
  struct Case {
    const char* what;
    int wlp;
    const char* url;
    Lock lock;
    int rc;
    bool stored;  // the new timeout is what the store holds
    std::vector<std::string> rules;
    bool account_dropped;  // the old account deleted
    bool account_added;
    std::optional<vki32> timeout;  // parameter 50 after the save
  } cases[] = {
      {"switch on, url localhost",
       1,
       "localhost",
       Lock::kGranted,
       CLFWWLP_OK,
       true,
       {"127.0.0.1:22/6"},
       true,
       true,
       900},
      {"switch off", 0, "localhost", Lock::kGranted, CLFWWLP_OK, true, {}, true, false, 300},
      {"lock number 0", 1, "localhost", Lock::kZero, CLFWWLP_NULL_ARG, false, {"127.0.0.2:22/6"}, false, false, 300},
      {"change log refused",
       1,
       "localhost",
       Lock::kNotGranted,
       CLFWWLP_CHANGELOG,
       true,
       {"127.0.0.2:22/6"},
       false,
       false,
       300},
      {"name that does not resolve", 1, "no-such-host.invalid", Lock::kGranted, CLFWWLP_OK, true, {}, true, true, 900},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestRoot case_root;
    KernelStandIn kern;
    fw_close();
    ASSERT_EQ(kern.start(case_root.path()), 0);
    ASSERT_EQ(fw_init(), 0);
    case_root.write("/vekmar/config/firewall/.keep", "");
    case_root.write("/vekmar/bin/firewall/run/.keep", "");
    install_account_tools(case_root);
    AdminLock admin(case_root);
    // The old service: 127.0.0.2, timeout 300, applied.
    set_wlp_switch(1);
    {
      Portal old("127.0.0.2", 300, "old pw");
      ASSERT_EQ(clfwcaptive_portal_save_conf(&old.c, admin.lock()), CLFWWLP_OK);
    }
    ASSERT_EQ(bypass_ips(kern), std::vector<std::string>{"127.0.0.2:22/6"});
    ASSERT_EQ(param(kern, 50), 300);
    case_root.write(kToolLog, "");
    set_wlp_switch(k.wlp);

    DaemonRecorder proxy("fwwebproxd"), persona("fwpersonad");
    Portal now(k.url, 900, "new pw");
    EXPECT_EQ(clfwcaptive_portal_save_conf(&now.c, lock_of(admin, k.lock)), k.rc);

    fwcaptive_portal_conf back;
    ASSERT_EQ(clfwcaptive_portal_load_conf(&back), CLFWWLP_OK);
    EXPECT_EQ(back.timeout, k.stored ? 900 : 300);
    fwwlp_conf_release(&back);
    const bool told = k.rc == CLFWWLP_OK;
    EXPECT_EQ(proxy.take(), told ? std::set<int>{SIGUSR2} : std::set<int>{});
    EXPECT_EQ(persona.take(), told ? std::set<int>{SIGUSR1} : std::set<int>{});
    EXPECT_EQ(bypass_ips(kern), k.rules);
    const std::string log = case_root.read(kToolLog);
    EXPECT_EQ(log.find("userdel -f wlp") != std::string::npos, k.account_dropped) << log;
    EXPECT_EQ(log.find("useradd -g " + gid_of_daemon() + " -M -d /vekmar/bin/firewall wlp\nchpasswd wlp") !=
                  std::string::npos,
              k.account_added)
        << log;
    EXPECT_EQ(param(kern, 50), k.timeout);
    fw_close();
    kern.stop();
  }
}

TEST_F(ServiceSave, SsoSaves) {
  mkdir("/run/sshd", 0755);  // sshd -t refuses to run without it
  const std::string key = root / "/hostkey";
  ASSERT_EQ(run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}), 0);
  root.write("/usr/sbin/sshd", "#!/bin/sh\nexec /usr/sbin/sshd \"$@\" -h '" + key + "'\n", 0755);
  root.write("/etc/init.d/sshd", "#!/bin/sh\nexit 0\n", 0755);
  root.write("/etc/ssh/sshd_config", "PermitRootLogin no\nAllowUsers root\n", 0600);
  AdminLock admin(root);

  struct Case {
    const char* what;
    int enable;
    const char* ip;
    Lock lock;
    int rc;
    std::vector<std::string> rules;
    bool account_added;
    const char* allow;  // the AllowUsers line after the save
  } cases[] = {
      {"enabled, host entity", 1, "ssohost", Lock::kGranted, CLFWXSG_OK, {"10.0.0.7:22/6"}, true, "root xsg"},
      {"a network entity", 1, "lan", Lock::kGranted, CLFWXSG_BYPASS, {}, false, "root xsg"},
      {"no entity of that name", 1, "nobody", Lock::kGranted, CLFWXSG_BYPASS, {}, false, "root xsg"},
      {"no server named", 1, "", Lock::kGranted, CLFWXSG_BYPASS, {}, false, "root xsg"},
      {"disabled", 0, "ssohost", Lock::kGranted, CLFWXSG_OK, {}, false, "root xsg"},
      {"change log refused", 1, "ssohost", Lock::kNotGranted, CLFWXSG_CHANGELOG, {"10.0.0.9:22/6"}, false, "root xsg"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      Sso old(1, "oldsso", 300, "old pw");
      ASSERT_EQ(clfwxsg_save_conf(&old.x, admin.lock()), CLFWXSG_OK);
    }
    ASSERT_EQ(bypass_ips(kernel), std::vector<std::string>{"10.0.0.9:22/6"});
    ASSERT_EQ(param(kernel, 51), 300);
    root.write(kToolLog, "");

    DaemonRecorder persona("fwpersonad");
    Sso now(k.enable, k.ip, 1200, "new pw");
    EXPECT_EQ(clfwxsg_save_conf(&now.x, lock_of(admin, k.lock)), k.rc);
    fwxsg back;
    ASSERT_EQ(clfwxsg_load_conf(&back), 0);
    EXPECT_EQ(back.timeout, 1200);  // stored before any apply step
    clfwxsg_release(&back);
    const bool recorded = k.rc != CLFWXSG_CHANGELOG;
    EXPECT_EQ(persona.take(), recorded ? std::set<int>{SIGUSR1} : std::set<int>{});
    EXPECT_EQ(bypass_ips(kernel), k.rules);
    // The timeout reaches the kernel before the bypass rule is tried.
    EXPECT_EQ(param(kernel, 51), recorded && k.enable ? 1200 : 300);
    const std::string log = tool_log();
    EXPECT_EQ(log.find("userdel -f xsg") != std::string::npos, recorded) << log;
    EXPECT_EQ(log.find("useradd -g " + gid_of_daemon() + " -M -d /vekmar/bin/firewall xsg\nchpasswd xsg") !=
                  std::string::npos,
              k.account_added)
        << log;
    EXPECT_NE(root.read("/etc/ssh/sshd_config").find(std::string("AllowUsers ") + k.allow + "\n"), std::string::npos);
    EXPECT_EQ(run_tool({"/usr/sbin/sshd", "-t", "-f", root / "/etc/ssh/sshd_config", "-h", key}), 0);
  }
  EXPECT_EQ(clfwxsg_save_buffer(nullptr, 5, admin.lock()), CLFWXSG_NULL_ARG);
  EXPECT_EQ(clfwxsg_save_buffer("", 0, admin.lock()), CLFWXSG_NULL_ARG);
}

// Entities named by the stored settings must not be deleted; the timeouts
// are sent again on request.
TEST_F(ServiceSave, EntityChecksAndTimeouts) {
  Entity none = typed("portalhost", ENT_HOST);
  EXPECT_EQ(clfwwlp_check_ents(&none), 0);  // nothing stored
  EXPECT_EQ(clfwxsg_check_ents(&none), 0);
  EXPECT_EQ(clfwwlp_send_timeout_to_kernel(), CLFWWLP_OK);
  AdminLock admin(root);
  set_wlp_switch(0);
  Portal p("", 45, "pw");
  ASSERT_EQ(fwwlp_conf_add_host(&p.c, "portalhost"), 0);
  ASSERT_EQ(fwwlp_conf_add_auth(&p.c, "radius"), 0);
  EXPECT_EQ(fwwlp_conf_add_auth(&p.c, ""), -1);
  EXPECT_EQ(fwwlp_conf_add_auth(nullptr, "x"), -1);
  ASSERT_EQ(clfwcaptive_portal_save_conf(&p.c, admin.lock()), CLFWWLP_OK);
  Sso s(0, "ssohost", 75, "pw");
  ASSERT_EQ(clfwxsg_save_conf(&s.x, admin.lock()), CLFWXSG_OK);
  struct Case {
    const char* name;
    int wlp, xsg;
  } cases[] = {{"portalhost", 1, 0}, {"radius", 1, 0}, {"ssohost", 0, 1}, {"other", 0, 0}};
  for (const Case& k : cases) {
    Entity e = typed(k.name, ENT_HOST);
    EXPECT_EQ(clfwwlp_check_ents(&e), k.wlp) << k.name;
    EXPECT_EQ(clfwxsg_check_ents(&e), k.xsg) << k.name;
  }
  EXPECT_EQ(param(kernel, 50).value_or(0), 0);  // the switch is off: nothing applied
  EXPECT_EQ(clfwwlp_send_timeout_to_kernel(), CLFWWLP_OK);
  EXPECT_EQ(clfwxsg_send_timeout_to_kernel(), 0);
  EXPECT_EQ(param(kernel, 50), 45);
  EXPECT_EQ(param(kernel, 51), 75);
  fw_close();  // no kernel: the timeouts cannot be sent
  kernel.stop();
  EXPECT_EQ(clfwwlp_send_timeout_to_kernel(), CLFWWLP_KERNEL);
  EXPECT_EQ(clfwxsg_send_timeout_to_kernel(), CLFWXSG_KERNEL);
  ASSERT_EQ(kernel.start(root.path()), 0);
}

// Pack, unpack and pack again gives the same document, which xmllint
// accepts; the reader's rules hold on the way (names and texts cut to their
// fields, an empty list read as none).
TEST(ServiceDocs, PackUnpackPackIsStable) {
  const std::string long_name(50, 'h');
  struct Case {
    const char* what;
    std::vector<std::string> hosts, auths;
    const char* url;
    std::string password;
  } cases[] = {
      {"empty record", {}, {}, "", ""},
      {"lists and markup", {"portal", long_name}, {"radius <1>"}, "portal.example & co", "p\"w'd"},
      {"40-character password", {}, {"a", "b", "c"}, "10.1.2.3", std::string(40, 'p')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Portal p(k.url, 600, k.password.c_str());
    for (const std::string& h : k.hosts) ASSERT_EQ(fwwlp_conf_add_host(&p.c, h.c_str()), 0);
    for (const std::string& a : k.auths) ASSERT_EQ(fwwlp_conf_add_auth(&p.c, a.c_str()), 0);
    std::snprintf(p.c.oauth_acl, sizeof p.c.oauth_acl, "social");
    char* t = nullptr;
    int n = 0;
    ASSERT_EQ(empacota_captive_portal(&t, &n, &p.c), 0);
    const std::string first = take_doc(t, n);
    expect_valid_doc(first);
    fwcaptive_portal_conf back;
    ASSERT_EQ(desempacota_captive_portal(first.data(), static_cast<int>(first.size()), &back), 0);
    EXPECT_EQ(back.n_hosts_ents, static_cast<int>(k.hosts.size()));
    EXPECT_EQ(back.hosts_ents == nullptr, k.hosts.empty());
    for (int i = 0; i < back.n_hosts_ents; i++) EXPECT_EQ(back.hosts_ents[i], k.hosts[i].substr(0, 36));
    EXPECT_EQ(std::string(back.password), k.password.substr(0, 31));
    EXPECT_STREQ(back.url, k.url);
    ASSERT_EQ(empacota_captive_portal(&t, &n, &back), 0);
    const std::string second = take_doc(t, n);
    fwcaptive_portal_conf again;
    ASSERT_EQ(desempacota_captive_portal(second.data(), static_cast<int>(second.size()), &again), 0);
    ASSERT_EQ(empacota_captive_portal(&t, &n, &again), 0);
    EXPECT_EQ(take_doc(t, n), second);
    fwwlp_conf_release(&back);
    fwwlp_conf_release(&again);

    Sso s(1, k.hosts.empty() ? "" : k.hosts[0].c_str(), -3, k.password.c_str());
    for (const std::string& a : k.auths) {
      char** grown = static_cast<char**>(rec_calloc(static_cast<size_t>(s.x.n_auth_ents) + 1, sizeof(char*)));
      if (s.x.n_auth_ents > 0) std::memcpy(grown, s.x.auth_ents, sizeof(char*) * static_cast<size_t>(s.x.n_auth_ents));
      grown[s.x.n_auth_ents] = static_cast<char*>(rec_calloc(1, FWCAPTIVE_ENT_NAME));
      std::snprintf(grown[s.x.n_auth_ents], FWCAPTIVE_ENT_NAME, "%s", a.c_str());
      rec_free(s.x.auth_ents);
      s.x.auth_ents = grown;
      s.x.n_auth_ents++;
    }
    ASSERT_EQ(empacota_xsg(&t, &n, &s.x), 0);
    const std::string xfirst = take_doc(t, n);
    expect_valid_doc(xfirst);
    fwxsg xb;
    ASSERT_EQ(desempacota_xsg(xfirst.data(), static_cast<int>(xfirst.size()), &xb), 0);
    EXPECT_EQ(xb.timeout, -3);
    EXPECT_EQ(xb.n_auth_ents, static_cast<int>(k.auths.size()));
    ASSERT_EQ(empacota_xsg(&t, &n, &xb), 0);
    const std::string xsecond = take_doc(t, n);
    fwxsg xa;
    ASSERT_EQ(desempacota_xsg(xsecond.data(), static_cast<int>(xsecond.size()), &xa), 0);
    ASSERT_EQ(empacota_xsg(&t, &n, &xa), 0);
    EXPECT_EQ(take_doc(t, n), xsecond);
    clfwxsg_release(&xb);
    clfwxsg_release(&xa);
  }
}

// With nothing stored the configuration client still receives a document:
// that of the all-zero record; once saved, the stored one, in a container
// whose payload xmllint reads.
TEST_F(ServiceSave, LoadBuffersGiveTheDefaultThenTheStore) {
  char* t = nullptr;
  int n = 0;
  ASSERT_EQ(clfwcaptive_portal_load_buffer(&t, &n), CLFWWLP_OK);
  std::string doc(t, static_cast<size_t>(n));
  std::free(t);
  fwcaptive_portal_conf c;
  ASSERT_EQ(desempacota_captive_portal(doc.data(), n, &c), 0);
  const fwcaptive_portal_conf zc{};
  EXPECT_EQ(std::memcmp(&c, &zc, sizeof c), 0);
  ASSERT_EQ(clfwxsg_load_buffer(&t, &n), 0);
  doc.assign(t, static_cast<size_t>(n));
  std::free(t);
  fwxsg x;
  ASSERT_EQ(desempacota_xsg(doc.data(), n, &x), 0);
  const fwxsg zx{};
  EXPECT_EQ(std::memcmp(&x, &zx, sizeof x), 0);
  EXPECT_EQ(clfwcaptive_portal_load_buffer(nullptr, &n), CLFWWLP_NULL_ARG);
  EXPECT_EQ(clfwxsg_load_buffer(&t, nullptr), CLFWXSG_NULL_ARG);

  AdminLock admin(root);
  set_wlp_switch(0);
  const std::string portal = "<data><hosts_ents/><url>p</url><timeout>5</timeout></data>";
  ASSERT_EQ(clfwcaptive_portal_save_buffer(portal.data(), static_cast<int>(portal.size()), admin.lock()), CLFWWLP_OK);
  expect_gz_doc(root / kCaptivePortalFile);
  EXPECT_EQ(mode_of(root / kCaptivePortalFile), 0640u);
  ASSERT_EQ(clfwcaptive_portal_load_buffer(&t, &n), CLFWWLP_OK);
  EXPECT_EQ(std::string(t, static_cast<size_t>(n)), portal);
  std::free(t);
  EXPECT_EQ(clfwcaptive_portal_save_buffer("\0x", 2, admin.lock()), CLFWWLP_NULL_ARG);
  EXPECT_TRUE(AdminLock::logged(CONFL_CAPTIVE_PORTAL_CONF));

  Sso s(0, "", 5, "");
  ASSERT_EQ(clfwxsg_save_conf(&s.x, admin.lock()), 0);
  expect_gz_doc(root / kXsgFile);
  EXPECT_TRUE(AdminLock::logged(CONFL_XSG_CONF));
  // A store that cannot be written changes nothing.
  root.write("/vekmar/config/firewall/xsg.conf.gz.temp/.keep", "");
  EXPECT_EQ(clfwxsg_save_conf(&s.x, admin.lock()), CLFWXSG_SAVE);
}

}  // namespace
