// Application-filter and IDS documents: round trips, the readers' defaults
// and limits, the all-or-nothing rule readers with these documents' own
// results, and the IDS registration with its embedded agent entity.
#include "records/filters/clfwbpf_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"

namespace {

// ---- the IDS registration

TEST(IdsReg, AgentEmbeddedAndRegistrationClearedWithoutOne) {
  ids_reg in{};
  in.ids_enabled = 1;
  std::strcpy(in.ids_ent.name, "ids agent");
  in.ids_ent.type = ENT_AGENT_13;
  // The address goes into the auth part of the union, the part this test reads back for an entity
  // of type ENT_AGENT_13.
  std::strcpy(in.ids_ent.u.auth.ip_auth[0], "10.1.1.1");
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_ids_reg(&text, &len, &in), 0);
  std::string doc = take_doc(text, len);
  expect_valid_doc(doc);
  // The agent travels as a complete entity document inside the registration, with its own version
  // and an entity count of 1, so the reader has to unpack one document within another.
  EXPECT_TRUE(has(doc, "<ids_ent><xml_version>1.0</xml_version><xml_data><data><Entities><n_entity>1</n_entity>"));
  ids_reg out{};
  ASSERT_EQ(desempacota_ids_reg(doc.c_str(), static_cast<int>(doc.size()), &out), 0);
  EXPECT_EQ(out.ids_enabled, 1);
  EXPECT_STREQ(out.ids_ent.name, "ids agent");
  EXPECT_STREQ(out.ids_ent.u.auth.ip_auth[0], "10.1.1.1");
  ASSERT_EQ(empacota_ids_reg(&text, &len, &out), 0);
  EXPECT_EQ(take_doc(text, len), doc);

  // No agent (or an entity document holding none): IDS off, entity zero.
  const Entity zero{};
  // Both texts say that IDS is enabled, one with no ids_ent and one with an entity list of 0
  // entries. The missing agent overrules the flag, yet the call still returns 0.
  for (const char* d :
       {"<data><ids_reg><ids_enabled>1</ids_enabled></ids_reg></data>",
        "<data><ids_reg><ids_enabled>1</ids_enabled><ids_ent><xml_version>1.0</xml_version><xml_data>"
        "<data><Entities><n_entity>0</n_entity></Entities></data></xml_data></ids_ent></ids_reg></data>"}) {
    // Starting from a filled registration, enabled and with an agent, means that the zeros checked
    // below can only come from the reader.
    ids_reg r = out;
    EXPECT_EQ(desempacota_ids_reg(d, static_cast<int>(std::strlen(d)), &r), 0) << d;
    EXPECT_EQ(r.ids_enabled, 0) << d;
    // Compares the whole entity, union included, so an address left over from the earlier agent
    // would show even if the name had been cleared.
    EXPECT_EQ(std::memcmp(&r.ids_ent, &zero, sizeof(Entity)), 0) << d;
  }
  // The entity reader's failure is handed on, the registration cleared.
  const std::string broken =
      "<data><ids_reg><ids_enabled>1</ids_enabled><ids_ent><xml_version>1.0</xml_version><xml_data><data><Entities>"
      "<n_entity>2</n_entity><entity><name>a</name><type>1</type><flags>0</flags><ip>1</ip></entity>"
      "</Entities></data></xml_data></ids_ent></ids_reg></data>";
  ids_reg r = out;
  // The inner document promises 2 entities and holds 1, which is the entity reader's -8.
  EXPECT_EQ(desempacota_ids_reg(broken.c_str(), static_cast<int>(broken.size()), &r), -8);
  EXPECT_EQ(r.ids_enabled, 0);
  // Empty input leaves the record as given; a missing record is no document.
  r = out;
  // A length of 1 covers just the terminating NUL, so the text is empty although the length is not
  // 0. Here ids_enabled stays 1, whereas a parsed document without an agent would have set it to
  // 0.
  EXPECT_EQ(desempacota_ids_reg("", 1, &r), 0);
  EXPECT_EQ(r.ids_enabled, 1);
  EXPECT_EQ(desempacota_ids_reg("<data/>", 7, nullptr), -3);
  ASSERT_EQ(empacota_ids_reg(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
}

// ---- rules

clfwbpf_rule* app_rule(vku32 actions, int n_filters) {
  // Builds one rule on the heap, to be released with libera_app_rules. One entity list is filled
  // and the other null, so both forms pass through the document.
  auto* r = new_rec<clfwbpf_rule>();
  r->src_ents = make_list({"lan"});
  r->dst_ents = nullptr;
  r->n_filters = n_filters;
  r->filters = static_cast<vku32*>(rec_calloc(static_cast<size_t>(n_filters), sizeof(vku32)));
  // The ids start at 4000000000, beyond the largest signed 32-bit number, so a writer or reader
  // that treated them as signed would change them.
  for (int i = 0; i < n_filters; i++) r->filters[i] = 4000000000u + static_cast<vku32>(i);
  r->actions = actions;
  std::strcpy(r->pipe, "slow");
  // These values differ from what the reader fills in for absent elements: -3 against 10 for peso,
  // 0 against 1 for enabled, 60 against 86400 for block_timeout and 1 against 0 for herdada. An
  // element lost on the way would therefore alter the second document.
  r->peso = -3;
  r->enabled = 0;
  r->block_timeout = 60;
  r->herdada = 1;
  r->reserved = 77;  // not carried
  r->flags = 0xFFFFFFFFu;
  return r;
}

std::string pack_app(const clfwbpf_rule* first) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_app_rules(&text, &len, first), 0);
  return take_doc(text, len);
}

TEST(AppRules, RoundTripInDocumentOrder) {
  clfwbpf_rule* in = app_rule(1, 2);
  in->next = app_rule(2, 0);
  std::string doc = pack_app(in);
  // The source rules go before the text is read, so the rules read back cannot lean on their
  // memory.
  libera_app_rules(&in);
  expect_valid_doc(doc);
  // The list holding "lan" is 5 bytes long: three letters, the NUL that ends the name and the NUL
  // that ends the list. In Base64 those 5 bytes are bGFuAAA=. A null list is written as length 0
  // with an empty element.
  EXPECT_TRUE(has(doc,
                  "<src_len>5</src_len><src_ents>bGFuAAA=</src_ents><dst_len>0</dst_len><dst_ents/>"
                  "<filter><id>4000000000</id></filter><filter><id>4000000001</id></filter>"
                  "<n_filters>2</n_filters><actions>1</actions>"));
  // The rule count follows the rules, and the reader depends on it: the cases further down fail
  // when it is missing or too high.
  EXPECT_TRUE(has(doc, "</rule><n_rules>2</n_rules>"));
  clfwbpf_rule* out = nullptr;
  ASSERT_EQ(desempacota_app_rules(doc.c_str(), static_cast<int>(doc.size()), &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->actions, 1u);
  // A null list stays null instead of turning into an empty one, and in the same way a rule
  // without filters gets a null id array.
  EXPECT_EQ(out->dst_ents, nullptr);
  EXPECT_EQ(out->reserved, 0);
  EXPECT_EQ(out->filters[1], 4000000001u);
  ASSERT_NE(out->next, nullptr);
  EXPECT_EQ(out->next->filters, nullptr);
  EXPECT_EQ(pack_app(out), doc);
  libera_app_rules(&out);

  // A null list is a valid list of no rules and still gives a full document, unlike a null
  // registration, which gives no text.
  EXPECT_TRUE(has(pack_app(nullptr), "<app_rules><n_rules>0</n_rules></app_rules>"));
}

// n is written as given and need not match the rules in the text, so a case can promise more rules
// than there are.
std::string app_doc(const std::string& rules, int n) {
  return "<data><app_rules>" + rules + "<n_rules>" + std::to_string(n) + "</n_rules></app_rules></data>";
}
// The smallest rule the reader accepts. It leaves out peso, enabled, herdada and block_timeout to
// bring out their defaults, and pairs a source length of 0 with real data to show that the length
// wins.
const std::string kBareRule =
    "<rule><src_len>0</src_len><src_ents>bGFuAAA=</src_ents><dst_len>0</dst_len><n_filters>0</n_filters>"
    "<actions>3</actions></rule>";

TEST(AppRules, ReaderDefaultsAndAllOrNothing) {
  clfwbpf_rule* out = nullptr;
  std::string doc = app_doc(kBareRule, 1);
  ASSERT_EQ(desempacota_app_rules(doc.c_str(), static_cast<int>(doc.size()), &out), 0);
  EXPECT_EQ(out->peso, 10);
  EXPECT_EQ(out->block_timeout, 86400);
  EXPECT_EQ(out->enabled, 1);
  EXPECT_EQ(out->herdada, 0);
  EXPECT_EQ(out->src_ents, nullptr);  // length 0: no list whatever the data says
  libera_app_rules(&out);

  std::string no_actions = kBareRule;
  no_actions.erase(no_actions.find("<actions>"), std::strlen("<actions>3</actions>"));
  // Gives a one-rule document with the first occurrence of from replaced. The text must occur in
  // kBareRule, since replace throws when find comes back with npos.
  auto with = [&](const char* from, const char* to) {
    std::string r = kBareRule;
    r.replace(r.find(from), std::strlen(from), to);
    return app_doc(r, 1);
  };
  // The rule count is obeyed first: 0 or less returns no rules even though one is in the text, 2
  // with only one there is -8, and none at all is -5. One rule without actions fails the sound
  // rule before it as well. A negative filter count returns 1 and a negative list length -4, while
  // data that is not Base64 gives -2. Empty text is also -2 here, where the registration reader
  // accepts it.
  struct Case {
    std::string doc;
    int rc;
  } cases[] = {
      {app_doc(kBareRule, 0), 0},
      {app_doc(kBareRule, -2), 0},  // a negative count is no rules
      {app_doc(kBareRule + no_actions, 2), -6},
      {app_doc(kBareRule, 2), -8},
      {"<data><app_rules></app_rules></data>", -5},
      {with("<n_filters>0</n_filters>", "<n_filters>-1</n_filters>"), 1},
      {with("<n_filters>0</n_filters>", "<filter><x/></filter><n_filters>1</n_filters>"), -6},
      {with("<src_len>0</src_len>", "<src_len>-1</src_len>"), -4},
      {with("<src_len>0</src_len><src_ents>bGFuAAA=</src_ents>", "<src_len>5</src_len><src_ents>!!</src_ents>"), -2},
      {"", -2},
  };
  for (const Case& c : cases) {
    // The impossible starting pointer shows that the reader sets its output on failures and on
    // empty results alike.
    out = reinterpret_cast<clfwbpf_rule*>(1);
    EXPECT_EQ(desempacota_app_rules(c.doc.c_str(), static_cast<int>(c.doc.size()), &out), c.rc) << c.doc;
    EXPECT_EQ(out, nullptr) << c.doc;
  }
  EXPECT_EQ(desempacota_app_rules(nullptr, 0, &out), -3);

  // A rule node that cannot be allocated gives -1, an id array 1.
  doc = with("<n_filters>0</n_filters>", "<filter><id>5</id></filter><n_filters>1</n_filters>");
  // Gathers the code of each failing round in order. The rule has one filter id and no entity
  // lists, so just two allocations can fail: the node, which comes first, and then the id array.
  std::vector<int> codes;
  each_allocation_failing(
      [&] {
        clfwbpf_rule* l = nullptr;
        int rc = desempacota_app_rules(doc.c_str(), static_cast<int>(doc.size()), &l);
        if (rc != 0) {
          EXPECT_EQ(l, nullptr);
        }
        // Runs in failing rounds too, where the list is null, and in a round that succeeds it
        // releases the rules.
        libera_app_rules(&l);
        return rc;
      },
      [&](int rc) { codes.push_back(rc); });
  EXPECT_EQ(codes, (std::vector<int>{-1, 1}));
}

clfwbpf_ids_rule* ids_rule(int n_grps) {
  auto* r = new_rec<clfwbpf_ids_rule>();
  // An empty list is not the same as a null one: it consists of the single NUL that ends the list,
  // so its length is 1 and not 0.
  r->src_ents = make_list({});
  r->dst_ents = make_list({"web", "mail"});
  r->n_filters = 1;
  r->filters = static_cast<vku32*>(rec_calloc(1, sizeof(vku32)));
  r->filters[0] = 1000000001u;
  r->n_full_grps = n_grps;
  r->full_grps = n_grps > 0 ? static_cast<vku32*>(rec_calloc(static_cast<size_t>(n_grps), sizeof(vku32))) : nullptr;
  // Codes count up from 7, so a rule with two groups holds 7 and 8; the second is the one looked
  // for in the document and after reading.
  for (int i = 0; i < n_grps; i++) r->full_grps[i] = static_cast<vku32>(i + 7);
  r->enabled = 1;
  r->accept = 1;
  r->block_timeout = 5;
  return r;
}

TEST(IdsRules, RoundTripGroupsAndRequiredEnabled) {
  clfwbpf_ids_rule* in = ids_rule(2);
  in->next = ids_rule(0);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_ids_rules(&text, &len, in), 0);
  std::string doc = take_doc(text, len);
  libera_ids_rules(&in);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc, "<src_len>1</src_len><src_ents>AA==</src_ents>"));
  EXPECT_TRUE(has(doc, "<full_grp><code>8</code></full_grp><n_full_grps>2</n_full_grps>"));
  clfwbpf_ids_rule* out = nullptr;
  ASSERT_EQ(desempacota_ids_rules(doc.c_str(), static_cast<int>(doc.size()), &out), 0);
  ASSERT_NE(out->next, nullptr);
  EXPECT_EQ(out->full_grps[1], 8u);
  EXPECT_EQ(out->next->full_grps, nullptr);
  // The one-byte list written as AA== must come back as a list of no names, not as a null pointer.
  ASSERT_NE(out->src_ents, nullptr);
  EXPECT_EQ(out->src_ents[0], '\0');
  ASSERT_EQ(empacota_ids_rules(&text, &len, out), 0);
  EXPECT_EQ(take_doc(text, len), doc);
  libera_ids_rules(&out);

  // Has no n_full_grps, accept or block_timeout. An absent group count reads as 0 groups with a
  // null array, whereas enabled must be present, as the next case shows.
  const std::string rule =
      "<rule><src_len>0</src_len><dst_len>0</dst_len><enabled>1</enabled><n_filters>0</n_filters></rule>";
  std::string no_grps = "<data><ids_rules>" + rule + "<n_rules>1</n_rules></ids_rules></data>";
  ASSERT_EQ(desempacota_ids_rules(no_grps.c_str(), static_cast<int>(no_grps.size()), &out), 0);
  EXPECT_EQ(out->n_full_grps, 0);
  EXPECT_EQ(out->full_grps, nullptr);
  EXPECT_EQ(out->block_timeout, 86400);
  EXPECT_EQ(out->accept, 0);
  libera_ids_rules(&out);
  std::string second = rule;
  // The 20 characters are the whole enabled element: 9 for the opening tag, 1 for the digit and 10
  // for the closing tag.
  second.erase(second.find("<enabled>1</enabled>"), 20);
  std::string bad = "<data><ids_rules>" + rule + second + "<n_rules>2</n_rules></ids_rules></data>";
  out = reinterpret_cast<clfwbpf_ids_rule*>(1);
  EXPECT_EQ(desempacota_ids_rules(bad.c_str(), static_cast<int>(bad.size()), &out), -6);
  EXPECT_EQ(out, nullptr);
  std::string neg = no_grps;
  // Replacing zero characters inserts the element just before the end of the rule. A negative
  // group count is refused with 1, the same code that a negative filter count gives in an
  // application rule.
  neg.replace(neg.find("</rule>"), 0, "<n_full_grps>-3</n_full_grps>");
  EXPECT_EQ(desempacota_ids_rules(neg.c_str(), static_cast<int>(neg.size()), &out), 1);
  EXPECT_EQ(out, nullptr);
}

// ---- groups, classifications, filters

TEST(BpfGroups, GroupsAndClassificationsRoundTripAndCounts) {
  clfwbpf_group g[2] = {{1, "web"}, {4294967295u, ""}};
  // Fills the name to its last byte and leaves no NUL, so the writer must stop at the field's size
  // by itself instead of searching for an end.
  std::memset(g[1].name, 'g', sizeof(g[1].name));  // written cut to 255
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_bpf_groups(&text, &len, g, 2), 0);
  std::string doc = take_doc(text, len);
  expect_valid_doc(doc);
  // Here the count stands before the items, whereas in the rule documents it follows them.
  EXPECT_TRUE(has(doc, "<bpf_groups><n_groups>2</n_groups><group><id>1</id><name>web</name></group>"));
  clfwbpf_group* out = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_bpf_groups(doc.c_str(), static_cast<int>(doc.size()), &out, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out[1].id, 4294967295u);
  EXPECT_EQ(std::strlen(out[1].name), 255u);
  rec_free(out);

  clfwbpf_ids_classification c{3, "attempted-recon"};
  ASSERT_EQ(empacota_ids_classifications(&text, &len, &c, 1), 0);
  doc = take_doc(text, len);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc, "<bpf_ids_classifications><n_classifications>1</n_classifications><classification>"));
  clfwbpf_ids_classification* cls = nullptr;
  ASSERT_EQ(desempacota_ids_classifications(doc.c_str(), static_cast<int>(doc.size()), &cls, &n), 0);
  EXPECT_STREQ(cls[0].name, "attempted-recon");
  rec_free(cls);

  // A count of 0 or less is a valid empty result with a null array. A missing count is -5, and a
  // group lacking either its id or its name is -6; neither has a default.
  struct Case {
    const char* doc;
    int rc;
  } cases[] = {
      {"<data><bpf_groups><n_groups>0</n_groups></bpf_groups></data>", 0},
      {"<data><bpf_groups><n_groups>-1</n_groups></bpf_groups></data>", 0},
      {"<data><bpf_groups></bpf_groups></data>", -5},
      {"<data><bpf_groups><n_groups>1</n_groups><group><id>1</id></group></bpf_groups></data>", -6},
      {"<data><bpf_groups><n_groups>1</n_groups><group><name>x</name></group></bpf_groups></data>", -6},
  };
  for (const Case& k : cases) {
    out = reinterpret_cast<clfwbpf_group*>(1);
    n = -1;
    EXPECT_EQ(desempacota_bpf_groups(k.doc, static_cast<int>(std::strlen(k.doc)), &out, &n), k.rc) << k.doc;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0);
  }
  const char* one =
      "<data><bpf_groups><n_groups>1</n_groups><group><id>1</id><name>x</name></group></bpf_groups></data>";
  std::vector<int> codes;
  each_allocation_failing(
      [&] {
        clfwbpf_group* a = nullptr;
        int rc = desempacota_bpf_groups(one, static_cast<int>(std::strlen(one)), &a, &n);
        rec_free(a);
        return rc;
      },
      [&](int rc) { codes.push_back(rc); });
  // Names lie inside the groups, so the array is the one allocation that can fail and -1 the one
  // code seen. For the same reason a plain rec_free releases the result.
  EXPECT_EQ(codes, std::vector<int>{-1});
}

// Builds a filter in the caller's record with its operations on the heap, so ops has to be
// released separately. flow, concat and the first operation's where are set to values other than
// the reader's defaults, so losing one of them on the way would show.
clfwbpf_ids_filter user_filter() {
  clfwbpf_ids_filter f{};
  f.priv = 9;  // not carried
  f.id = CLFWBPF_USER_FILTER_ID + 5;
  f.flags = 1;
  f.flow = BPF_FLOW_BOTH;
  f.proto = BPFP_UDP;
  f.id_group = 2;
  f.id_class = 3;
  f.concat = 0;
  std::strcpy(f.name, "odd probe");
  std::strcpy(f.ref_url, "http://ref.example/1");
  std::strcpy(f.src_port, "any");
  std::strcpy(f.dst_port, "53");
  f.n_ops = 2;
  f.ops = static_cast<clfwbpf_ids_filter_op*>(rec_calloc(2, sizeof(clfwbpf_ids_filter_op)));
  // The values go in as priv 7, data_len 3, depth 10, offset 4, flags 1, where and the pattern
  // "abc". The document lists them in another order and leaves priv out, so it reads back as 0.
  f.ops[0] = {7, 3, 10, 4, 1, BPFD_HTTP_URL, {'a', 'b', 'c'}};
  f.ops[1].data_len = 0;
  return f;
}

TEST(IdsFilters, RoundTripPatternLimitAndDefaults) {
  clfwbpf_ids_filter f[2] = {user_filter(), user_filter()};
  f[1].ops[1].data_len = 100;  // more than the array holds: only its 64 bytes go out
  std::memset(f[1].ops[1].data, 'z', CLFWBPF_OP_DATA_SIZE);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_ids_filters(&text, &len, f, 2), 0);
  std::string doc = take_doc(text, len);
  // The filters sit on the test's stack, so just their operation arrays are released;
  // libera_ids_filters is kept for arrays that the reader allocated.
  for (auto& x : f) rec_free(x.ops);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc, "<ids_filters><n_filters>2</n_filters><filter><name>odd probe</name>"));
  EXPECT_TRUE(has(doc,
                  "<n_ops>2</n_ops><op><flags>1</flags><offset>4</offset><depth>10</depth><where>3</where>"
                  "<data_len>3</data_len><data>YWJj</data>"));
  clfwbpf_ids_filter* out = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_ids_filters(doc.c_str(), static_cast<int>(doc.size()), &out, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out[0].priv, 0u);
  EXPECT_EQ(out[0].ops[0].priv, 0u);
  EXPECT_EQ(out[0].flow, BPF_FLOW_BOTH);
  EXPECT_EQ(out[0].ops[0].where, BPFD_HTTP_URL);
  // The length comes back as 64, the bytes actually carried, and not as the 100 that the record
  // claimed.
  EXPECT_EQ(out[1].ops[1].data_len, 64u);
  EXPECT_EQ(out[1].ops[1].data[63], 'z');
  ASSERT_EQ(empacota_ids_filters(&text, &len, out, n), 0);
  std::string again = take_doc(text, len);
  libera_ids_filters(&out, &n);
  EXPECT_EQ(out, nullptr);
  clfwbpf_ids_filter* back = nullptr;
  // Reads the rewritten text once more and writes it again: the result must be identical, so
  // cutting the long pattern happens once and then settles.
  ASSERT_EQ(desempacota_ids_filters(again.c_str(), static_cast<int>(again.size()), &back, &n), 0);
  ASSERT_EQ(empacota_ids_filters(&text, &len, back, n), 0);
  EXPECT_EQ(take_doc(text, len), again);
  libera_ids_filters(&back, &n);

  // Holds the fields these cases keep fixed and lets rest supply the operations. flow and concat
  // are left out, so their defaults show.
  auto filter = [](const std::string& rest) {
    return "<data><ids_filters><n_filters>1</n_filters><filter><name>n</name><id>1</id><proto>0</proto>"
           "<group>1</group><classification>0</classification><src_port>any</src_port><dst_port>80</dst_port>" +
           rest + "</filter></ids_filters></data>";
  };
  // Encodes exactly 100 bytes: the 132 letters are 33 groups of 4 giving 99 bytes, and "QQ==" adds
  // one more. The data thus matches its stated length and only the 64-byte limit comes into play.
  const std::string pattern100 =
      "<n_ops>1</n_ops><op><data_len>100</data_len><data>" + std::string(132, 'Q') + "QQ==</data></op>";
  {
    std::string d = filter(pattern100);
    ASSERT_EQ(desempacota_ids_filters(d.c_str(), static_cast<int>(d.size()), &out, &n), 0);
    EXPECT_EQ(out[0].concat, 1);
    EXPECT_EQ(out[0].flow, BPF_FLOW_TO_SERVER);
    // A pattern that is too long is cut to what the array holds and the filter is kept, whereas
    // one shorter than its stated length fails the read.
    EXPECT_EQ(out[0].ops[0].data_len, 64u);
    EXPECT_EQ(out[0].ops[0].where, BPFD_PKT);
    libera_ids_filters(&out, &n);
  }
  {
    // A negative operation count is taken as none and the filter survives, unlike a negative
    // n_filters in an application rule, which fails the whole document.
    std::string d = filter("<n_ops>-1</n_ops>");
    ASSERT_EQ(desempacota_ids_filters(d.c_str(), static_cast<int>(d.size()), &out, &n), 0);
    EXPECT_EQ(out[0].n_ops, 0);
    EXPECT_EQ(out[0].ops, nullptr);
    libera_ids_filters(&out, &n);
  }
  // A filter count that is missing or not a number gives -1 here, while a negative one is a valid
  // empty result. A fault inside the single filter fails the whole read, with the array null and
  // the count 0.
  struct Case {
    std::string doc;
    int rc;
  } cases[] = {
      {"<data><ids_filters></ids_filters></data>", -1},
      {"<data><ids_filters><n_filters>x</n_filters></ids_filters></data>", -1},
      {"<data><ids_filters><n_filters>-4</n_filters></ids_filters></data>", 0},
      {filter(""), -6},                                                                  // n_ops required
      {filter("<n_ops>2</n_ops><op><data_len>0</data_len></op>"), -8},                   // an op missing
      {filter("<n_ops>1</n_ops><op><flags>1</flags></op>"), -6},                         // data_len required
      {filter("<n_ops>1</n_ops><op><data_len>4</data_len></op>"), -6},                   // data then required
      {filter("<n_ops>1</n_ops><op><data_len>4</data_len><data>YQ==</data></op>"), -2},  // fewer bytes than said
      {filter("<n_ops>0</n_ops>").replace(filter("").find("<proto>"), 15, ""), -6},
  };
  for (const Case& c : cases) {
    out = reinterpret_cast<clfwbpf_ids_filter*>(1);
    n = -1;
    EXPECT_EQ(desempacota_ids_filters(c.doc.c_str(), static_cast<int>(c.doc.size()), &out, &n), c.rc) << c.doc;
    EXPECT_EQ(out, nullptr) << c.doc;
    EXPECT_EQ(n, 0) << c.doc;
  }
  std::string d = filter("<n_ops>1</n_ops><op><data_len>1</data_len><data>YQ==</data></op>");
  std::vector<int> codes;
  each_allocation_failing(
      [&] {
        clfwbpf_ids_filter* a = nullptr;
        int m = 0;
        int rc = desempacota_ids_filters(d.c_str(), static_cast<int>(d.size()), &a, &m);
        libera_ids_filters(&a, &m);
        return rc;
      },
      [&](int rc) { codes.push_back(rc); });
  // The filter array is allocated first and its failure gives -2, not the -1 that the rule and
  // group readers return; the operation array comes second and gives 1.
  EXPECT_EQ(codes, (std::vector<int>{-2, 1}));
}

}  // namespace
