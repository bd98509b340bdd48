// The request-type configuration: timeouts, priorities, default profiles,
// kernel types and authenticator names per type, and the reload of the
// captive-portal and single-sign-on parts from their stored settings and
// the entity table under a test root.
#include "personad/fwpersonad_req_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/captive_portal/clfwcaptive_portal.h"
#include "modules/xsg/clfwxsg.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/rules/rulefixtures.h"

namespace {

// Checks the per-type login settings with small configurations and case tables, then through a
// complete reload from stored files. The sessions built here carry only a type and two equal
// stamps, so a timeout result depends on nothing else. Entities made by radius and agent are
// either expanded straight into a configuration's authenticator lists or saved by the fixture as
// the table that the reload reads. The reload tests write their settings first, call
// fwpersonad_req_init_config, and then look at the fields it filled.
fwpersonad_sessao session(vki32 type, vki64 stamp = 0) {
  fwpersonad_sessao s{};
  s.req_type = static_cast<fwpersona_type_req>(type);
  s.timestamp = stamp;
  s.timestamp_crypt = stamp;
  return s;
}

TEST(ReqType, TimeoutDescriptionAndKernelTypeOfEachType) {
  fwpersonad_req_conf c;
  c.perfis_tout = 900;
  c.site_login_tout = 14400;
  c.wlp_tout = 0;    // the profile's
  c.xsg_tout = -10;  // negative: the profile's too, never "expire at once"
  // Only type 1 has a positive timeout of its own here, 14400. Types 2 and 4 fall back to the
  // general 900 because theirs are -10 and 0. Values that name no type, 3 and 99, are treated as
  // an ordinary firewall login. Type 16 shares that description but has its own kernel type.
  struct Case {
    vki32 type;
    vku32 tout;
    const char* desc;
    fwcarga_prof_type kern;
  } cases[] = {
      {0, 900, "Firewall", FWCARGA_PROF_NORMAL},     {1, 14400, "Clientless", FWCARGA_PROF_SITE_LOGIN},
      {2, 900, "Vekmar Unilogin", FWCARGA_PROF_XSG}, {4, 900, "Captive Portal", FWCARGA_PROF_WLP},
      {8, 900, "Firewall", FWCARGA_PROF_NORMAL},     {16, 900, "Firewall", FWCARGA_PROF_MULTIPLE},
      {3, 900, "Firewall", FWCARGA_PROF_NORMAL},     {99, 900, "Firewall", FWCARGA_PROF_NORMAL},
  };
  for (const Case& k : cases) {
    const fwpersonad_sessao s = session(k.type);
    EXPECT_EQ(fwpersonad_get_sessao_timeout(c, &s), k.tout) << k.type;
    EXPECT_STREQ(fwpersonad_get_prof_type_desc(k.type), k.desc) << k.type;
    EXPECT_EQ(fw_get_kern_prof_type(k.type), k.kern) << k.type;
  }
  // A positive value does win over the general one: 600 instead of 900. Without a session there is
  // no type to choose by, so the general timeout is returned.
  c.wlp_tout = 600;
  const fwpersonad_sessao wlp = session(APROF_REQ_WLP);
  EXPECT_EQ(fwpersonad_get_sessao_timeout(c, &wlp), 600u);
  EXPECT_EQ(fwpersonad_get_sessao_timeout(c, nullptr), 900u);
}

// The limit itself still counts as alive: a stamp of 1000 plus 900 gives 1900, so the session
// passes at 1900 and times out at 1901.
TEST(ReqType, IdleTestComparesStampPlusTimeoutWithNow) {
  fwpersonad_req_conf c;
  c.perfis_tout = 900;
  const fwpersonad_sessao s = session(APROF_REQ_NORMAL, 1000);
  EXPECT_EQ(fwpersonad_req_check_sessao_tout(c, &s, 1900), 0);
  EXPECT_EQ(fwpersonad_req_check_sessao_tout(c, &s, 1901), PROF_TIMEOUT);
  fwpersonad_sessao t = s;
  // Only the second stamp moves. Passing at 5900 proves that the crypt check reads
  // timestamp_crypt, since timestamp, still 1000, would have run out after 1900.
  t.timestamp_crypt = 5000;
  EXPECT_EQ(fwpersonad_req_check_sessao_crypt_tout(c, &t, 5900), 0);
  EXPECT_EQ(fwpersonad_req_check_sessao_crypt_tout(c, &t, 5901), PROF_TIMEOUT);
  EXPECT_EQ(fwpersonad_req_check_sessao_tout(c, nullptr, 1), PROF_WRONG_ARG);
  EXPECT_EQ(fwpersonad_req_check_sessao_crypt_tout(c, nullptr, 1), PROF_WRONG_ARG);
}

// A login with a lower priority than the existing one is refused. The portal ranks below both the
// client and single sign-on, so it gives way to them but cannot displace them.
TEST(ReqType, WhichLoginMayReplaceWhichAndTheTypeStored) {
  struct Case {
    vki32 existing, incoming;
    bool replaces;
  } cases[] = {
      {APROF_REQ_NORMAL, APROF_REQ_WLP, false},  // a portal login does not push out the client
      {APROF_REQ_WLP, APROF_REQ_NORMAL, true},
      {APROF_REQ_WLP, APROF_REQ_XSG, true},
      {APROF_REQ_XSG, APROF_REQ_WLP, false},
      {APROF_REQ_NORMAL, APROF_REQ_MULTIPLE, true},
      {APROF_REQ_NORMAL, 0, true},  // not a valid option: always
      {APROF_REQ_NORMAL, 20, true},
      {3, APROF_REQ_WLP, true},  // an unnamed type has priority 0
      {APROF_REQ_NORMAL, 3, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(fwpersonad_check_priority_to_update(k.existing, k.incoming), k.replaces)
        << k.existing << " <- " << k.incoming;

  // The values 0 and 20, which the table above treats as invalid options, are stored as the normal
  // type. The unnamed 3 is kept as given, so a stored type is not necessarily a named one.
  struct Stored {
    vki32 given, kept;
  } stored[] = {{0, APROF_REQ_NORMAL}, {20, APROF_REQ_NORMAL}, {4, 4}, {16, 16}, {3, 3}};
  for (const Stored& k : stored) {
    fwpersonad_sessao s{};
    fwpersonad_set_req_type(&s, k.given);
    EXPECT_EQ(s.req_type, k.kept) << k.given;
  }
  fwpersonad_set_req_type(nullptr, 4);  // nothing to store into
}

TEST(ReqType, DefaultProfileByType) {
  fwpersonad_req_conf c;
  // Of 80 letters 63 are kept, and the text is still terminated, so an overlong profile name is
  // cut rather than refused.
  fwpersonad_req_set_acl_default(&c, std::string(80, 'g').c_str());
  EXPECT_EQ(std::string(c.acl_default), std::string(63, 'g'));
  fwpersonad_req_set_acl_default(&c, "global");
  // The portal has no default of its own yet, so the general name is used. Once the two specific
  // names are set below, each applies to its own type and the other types keep the general one.
  EXPECT_STREQ(fwpersonad_req_get_acl_default_by_type(c, APROF_REQ_WLP), "global");
  std::strcpy(c.acl_wlp_default, "portal");
  std::strcpy(c.acl_xsg_default, "sso");
  EXPECT_STREQ(fwpersonad_req_get_acl_default_by_type(c, APROF_REQ_WLP), "portal");
  EXPECT_STREQ(fwpersonad_req_get_acl_default_by_type(c, APROF_REQ_XSG), "sso");
  EXPECT_STREQ(fwpersonad_req_get_acl_default_by_type(c, APROF_REQ_NORMAL), "global");
  EXPECT_STREQ(fwpersonad_req_get_acl_default_by_type(c, APROF_REQ_SITE_LOGIN), "global");
}

Entity radius(const char* name, const char* pri, const char* sec) {
  Entity e = rulefix::typed(name, ENT_RADIUS);
  std::snprintf(e.u.auth_radius.ip_pri, sizeof e.u.auth_radius.ip_pri, "%s", pri);
  std::snprintf(e.u.auth_radius.ip_sec, sizeof e.u.auth_radius.ip_sec, "%s", sec);
  return e;
}

// The caller must pass no more addresses than ip_auth has slots, because the loop is bounded only
// by the list it is given.
Entity agent(const char* name, std::vector<const char*> ips) {
  Entity e = rulefix::typed(name, ENT_AUTH);
  for (size_t i = 0; i < ips.size(); ++i) std::snprintf(e.u.auth.ip_auth[i], sizeof e.u.auth.ip_auth[i], "%s", ips[i]);
  return e;
}

TEST(ReqType, AuthenticatorNameOfALogin) {
  std::vector<Entity> v = {agent("agent1", {"10.1.1.1", "10.1.1.2", "10.1.1.3"}), radius("rad", "10.2.2.1", "10.2.2.2"),
                           rulefix::host("notauth", "10.3.3.3")};
  // The entities are put in comparaEnts order before expand_auths looks the names up among them.
  std::sort(v.begin(), v.end(), [](const Entity& a, const Entity& b) { return comparaEnts(&a, &b) < 0; });
  fwpersonad_req_conf c;
  char* wlp_names[] = {const_cast<char*>("missing"), const_cast<char*>("rad"), const_cast<char*>("notauth")};
  // A name without an entity does not make the expansion fail: the result is 0 and the other names
  // are still taken.
  ASSERT_EQ(expand_auths(&c.wlp_auths, wlp_names, 3, v.data(), static_cast<int>(v.size())), 0);
  char* xsg_names[] = {const_cast<char*>("agent1")};
  ASSERT_EQ(expand_auths(&c.xsg_auths, xsg_names, 1, v.data(), static_cast<int>(v.size())), 0);
  ASSERT_EQ(c.wlp_auths.size(), 2u);  // the name without an entity is skipped
  EXPECT_STREQ(c.wlp_auths[1].ip_auth[2], "");

  const std::string prefixed = std::string(FWP_IP_PREFIX) + "10.9.9.9";
  struct Case {
    const char* text;
    vki32 type;
    std::string want;
  } cases[] = {
      {"10.2.2.2", APROF_REQ_WLP, "rad"},                                    // the RADIUS secondary
      {"10.2.2.1", APROF_REQ_WLP, "rad"},                                    // and primary
      {"10.3.3.3", APROF_REQ_WLP, std::string(FWP_IP_PREFIX) + "10.3.3.3"},  // a listed host has no addresses
      {"10.1.1.3", APROF_REQ_XSG, "agent1"},                                 // the third address of an agent
      {"10.1.1.3", APROF_REQ_WLP, std::string(FWP_IP_PREFIX) + "10.1.1.3"},  // not the portal's
      {"10.9.9.9", APROF_REQ_XSG, prefixed},
      {"corp", APROF_REQ_NORMAL, "corp"},  // other types: the text itself
      {"", APROF_REQ_WLP, ""},
  };
  for (const Case& k : cases) {
    // The buffer is left unset on purpose: the function has to terminate it in each case,
    // including the empty text.
    char out[64];
    fwpersonad_req_get_auth_by_type(c, k.text, k.type, out, sizeof out);
    EXPECT_EQ(std::string(out), k.want) << k.text << " type " << k.type;
  }
  // Starting from "x" shows that a null text empties the buffer instead of leaving the old
  // contents.
  char out[64] = "x";
  fwpersonad_req_get_auth_by_type(c, nullptr, APROF_REQ_WLP, out, sizeof out);
  EXPECT_STREQ(out, "");
  // The listing shows the address alone.
  EXPECT_STREQ(fwpersonad_strip_ip_prefix(prefixed.c_str()), "10.9.9.9");
  EXPECT_STREQ(fwpersonad_strip_ip_prefix("corp"), "corp");
  // The entities' parts are not released by the vector, so they are freed by hand after the last
  // use.
  for (Entity& e : v) libera_entity_parts(&e);
}

// Writes a settings document in gzip form under the test root. It returns void because ASSERT_EQ
// needs that, so a failure here ends only this helper and the calling test goes on.
void store(const char* sys_path, const std::string& doc) {
  const std::string path = vk_root_path(sys_path);
  ASSERT_EQ(save_gz_file(path.c_str(), (path + ".tmp").c_str(), 0640, doc.data(), static_cast<int>(doc.size())), 0);
}

class ReqTypeReload : public ::testing::Test {
 protected:
  // The root member is constructed before SetUp runs, so the table is saved when the test root
  // already exists.
  void SetUp() override { rulefix::save_table({radius("rad", "10.2.2.1", "10.2.2.2"), agent("agent1", {"10.1.1.1"})}); }
  TestRoot root;
};

TEST_F(ReqTypeReload, FillsBothPartsFromTheirSettings) {
  // The name "gone" has no entity in the saved table, which is why just one portal authenticator
  // is expected below.
  store(kCaptivePortalFile,
        "<data><timeout>1200</timeout><default_acl>portal</default_acl>"
        "<auth_ents><ent><name>rad</name></ent><ent><name>gone</name></ent></auth_ents></data>");
  store(kXsgFile,
        "<data><timeout>-1</timeout><default_acl>sso</default_acl>"
        "<auth_ents><ent><name>agent1</name></ent></auth_ents></data>");
  fwpersonad_req_conf c;
  c.perfis_tout = 900;
  ASSERT_EQ(fwpersonad_req_init_config(&c), 0);
  EXPECT_EQ(c.wlp_tout, 1200);
  EXPECT_STREQ(c.acl_wlp_default, "portal");
  ASSERT_EQ(c.wlp_auths.size(), 1u);
  EXPECT_STREQ(c.wlp_auths[0].name, "rad");
  EXPECT_STREQ(c.acl_xsg_default, "sso");
  ASSERT_EQ(c.xsg_auths.size(), 1u);
  const fwpersonad_sessao xsg = session(APROF_REQ_XSG);
  // The stored -1 is not a usable timeout, so the session gets the general 900.
  EXPECT_EQ(fwpersonad_get_sessao_timeout(c, &xsg), 900u);

  // Nothing stored: the all-zero records, whose timeout 0 is the profile's.
  std::filesystem::remove(vk_root_path(kCaptivePortalFile));
  std::filesystem::remove(vk_root_path(kXsgFile));
  // The same configuration is loaded again, so the empty lists and names below prove that a reload
  // clears what the previous one left.
  ASSERT_EQ(fwpersonad_req_init_config(&c), 0);
  EXPECT_EQ(c.wlp_tout, 0);
  EXPECT_EQ(c.xsg_tout, 0);
  EXPECT_TRUE(c.wlp_auths.empty());
  EXPECT_STREQ(c.acl_xsg_default, "");
}

TEST_F(ReqTypeReload, UnreadableSettingsLeaveTheirPartAtItsResetValues) {
  // These settings are valid, yet their 60 must not appear: the portal is read first and its
  // failure ends the reload.
  store(kXsgFile, "<data><timeout>60</timeout><default_acl>sso</default_acl></data>");
  root.write(kCaptivePortalFile, "<data><timeout>");  // not gzip: read as is, and not well formed
  fwpersonad_req_conf c;
  // Old values are planted so that the checks can tell a reset part from an untouched one.
  std::strcpy(c.acl_xsg_default, "old");
  c.xsg_tout = 5;
  EXPECT_EQ(fwpersonad_req_init_config(&c), PROF_CANT_READ_CONFIG);
  EXPECT_EQ(c.wlp_tout, FWP_SERVICE_TOUT);
  EXPECT_EQ(c.xsg_tout, FWP_SERVICE_TOUT);  // not read after the portal failed
  EXPECT_STREQ(c.acl_xsg_default, "");

  store(kCaptivePortalFile, "<data><timeout>70</timeout><auth_ents><ent><name>rad</name></ent></auth_ents></data>");
  // Now the second part fails. The call still reports the error, but the portal values already
  // read stay in place, so a failed reload can leave one part filled and the other at its reset
  // values.
  root.write(kXsgFile, "junk");
  EXPECT_EQ(fwpersonad_req_init_config(&c), PROF_CANT_READ_CONFIG);
  EXPECT_EQ(c.wlp_tout, 70);
  EXPECT_EQ(c.wlp_auths.size(), 1u);
  EXPECT_EQ(c.xsg_tout, FWP_SERVICE_TOUT);
}

}  // namespace
