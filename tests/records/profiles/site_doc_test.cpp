// Site and blocked-file definitions: the standalone site document, the
// sections as a profile holds them, their defaults and fallbacks, and the
// release through the tables.
#include "records/profiles/site_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"

namespace {

// Builds site lists and a profile-like record in memory, packs them to XML, reads them back and
// compares text renderings, so that a lost or altered member shows up as a string difference.
// new_site supplies the records, shape renders them, and Sites wraps one standalone read and its
// release. pack_profile and unpack_profile do the same for two site sections and a blocked-file
// section under one acl item, where the reader is told how many sites to expect. What a read hands
// over goes to libera_site_def or, for the embedded av record, to rec_release_fields.
site_def* new_site(vki32 acao, bool week, std::initializer_list<const char*> cats) {
  auto* s = new_rec<site_def>();
  s->acao = acao;
  s->match_mode = 2;
  s->enabled = 1;
  s->peso = 7;
  s->valid_from = 1000;
  s->valid_to = -5;
  // The top bit is set so that a signed conversion would show: the document must hold 2147483649,
  // not a negative number.
  s->flags = 0x80000001u;
  s->block_site_pars = 3;
  // The byte 0xE1 lies outside ASCII, so the document has to carry it as a character reference and
  // the reader has to turn it back into one byte.
  std::strcpy(s->block_site, "http://block.example/p\xE1gina");
  std::strcpy(s->pipe_ent, "pipe a");
  if (week) {
    s->week = make_buf(21);
    // Each byte holds its own index, so week[20], the one shape prints, is 20 only if the last
    // byte arrived in its place.
    for (int i = 0; i < 21; i++) s->week[i] = static_cast<vku8>(i);
  }
  // Empty cats leave cat_ents NULL, which is not the same as the empty list from make_list({}):
  // names_text prints null for the first and [] for the second.
  if (cats.size() > 0) s->cat_ents = make_list(cats);
  return s;
}

// The members a reader sets, one site per line.
std::string shape(const site_def* head) {
  std::string s;
  for (const site_def* x = head; x != nullptr; x = x->prox) {
    // The last grid byte is enough to tell a missing grid from a full one. std::to_string gets the
    // vku8 promoted to int, so it prints a number and not a character.
    s += "week=" + (x->week == nullptr ? std::string("null") : std::to_string(x->week[20]));
    s += " cat=" + names_text(x->cat_ents) + " pat=" + names_text(x->pat_ents);
    s += " mm=" + std::to_string(x->match_mode) + " acao=" + std::to_string(x->acao);
    s += " gen=" + std::to_string(x->general) + " her=" + std::to_string(x->herdado);
    s += " peso=" + std::to_string(x->peso) + " from=" + std::to_string(x->valid_from);
    s += " to=" + std::to_string(x->valid_to) + " flags=" + std::to_string(x->flags);
    s += " pars=" + std::to_string(x->block_site_pars) + " block=" + x->block_site;
    s += " pipe=" + std::string(x->pipe_ent) + " quota=" + x->quota_ent;
    s += " on=" + std::to_string(x->enabled) + "\n";
  }
  return s;
}

std::string pack_standalone(const site_def* head) {
  char* text = nullptr;
  int len = 0;
  // EXPECT and not ASSERT, because the function returns a value: a failed packing is reported and
  // the test goes on with whatever text was set.
  EXPECT_EQ(empacota_site_def_standalone(&text, &len, head), 0);
  return take_doc(text, len);
}

struct Sites {
  // Starts at a non-null value, so a later test for nullptr proves that the reader wrote the
  // pointer, on failure too. The destructor hands head to libera_site_def, so a reader that left
  // it untouched would pass this made-up address there.
  site_def* head = reinterpret_cast<site_def*>(1);
  int rc;
  explicit Sites(const std::string& doc) {
    rc = desempacota_site_def_standalone(doc.c_str(), static_cast<int>(doc.size()), &head);
  }
  ~Sites() { libera_site_def(&head); }
};

TEST(SiteDoc, StandaloneRoundTripInListOrder) {
  // The two sites cover both forms of the optional parts: the first has a grid and two names, the
  // second has no grid and only a pattern list.
  site_def* head = new_site(1, true, {"cat a", "cat b"});
  head->prox = new_site(2, false, {});
  head->prox->pat_ents = make_list({"pat"});
  std::string doc = pack_standalone(head);
  expect_valid_doc(doc);
  // "cat a" and "cat b" take 5 bytes and a NUL each, and one more NUL closes the list: 6 + 6 + 1 =
  // 13.
  EXPECT_TRUE(has(doc,
                  "<data><sites_def><site_def><is_week_null>0</is_week_null><week>AAECAwQFBgcICQoLDA0ODxAREhMU</week>"
                  "<cat_ents_size>13</cat_ents_size>"))
      << doc;
  // No grid: the flag and an empty grid; no list: size 1 and empty data.
  EXPECT_TRUE(has(doc,
                  "<site_def><is_week_null>1</is_week_null><week/><cat_ents_size>1</cat_ents_size><cat_ents/>"
                  "<pat_ents_size>5</pat_ents_size>"))
      << doc;
  EXPECT_TRUE(has(doc,
                  "<match_mode>2</match_mode><acao>2</acao><general>0</general><herdado>0</herdado><peso>7</peso>"
                  "<valid_from>1000</valid_from><valid_to>-5</valid_to><flags>2147483649</flags>"
                  "<block_site_pars>3</block_site_pars><block_site>http://block.example/p&#xE1;gina</block_site>"
                  "<pipe_ent>pipe a</pipe_ent><quota_ent/><enabled>1</enabled></site_def></sites_def></data>"))
      << doc;
  Sites back(doc);
  ASSERT_EQ(back.rc, 0);
  // The members new_site sets alike for both sites. It leaves general, herdado and quota_ent
  // alone, so they read back as 0 and empty.
  const std::string common =
      " gen=0 her=0 peso=7 from=1000 to=-5 flags=2147483649 pars=3 block=http://block.example/p\xE1gina pipe=pipe a "
      "quota= on=1\n";
  // The NULL list comes back as an empty list, which is then written as
  // such: from the second writing on the bytes repeat.
  EXPECT_EQ(shape(back.head), "week=20 cat=[cat a,cat b,] pat=[] mm=2 acao=1" + common +
                                  "week=null cat=[] pat=[pat,] mm=2 acao=2" + common);
  std::string second = pack_standalone(back.head);
  Sites third(second);
  EXPECT_EQ(pack_standalone(third.head), second);
  // The sites hang together by prox, so one call with the head releases both.
  libera_site_def(&head);
}

// Single-site documents: the documented fallbacks and the required elements.
TEST(SiteDoc, DefaultsFallbacksAndRequiredElements) {
  // The two elements a site can't do without. Most rows put optional elements before them.
  const std::string req = "<match_mode>1</match_mode><acao>4</acao>";
  // A grid that doesn't decode is dropped without an error, and a flag of 1 wins over a grid that
  // is there. A list depends on its size element: without it, or with -1, it stays NULL; with a
  // size but undecodable data it becomes an empty list; a size of 9 over shorter data still yields
  // abc. An explicit 0 for peso or enabled is kept and not replaced by the defaults 10 and 2. A
  // missing required element gives -6, an unreadable number -2.
  for (const auto& [item, rc, want] : std::vector<std::tuple<std::string, int, std::string>>{
           {req, 0, "week=null cat=null pat=null peso=10 on=2"},
           {"<is_week_null>0</is_week_null><week>!!</week>" + req, 0, "week=null cat=null pat=null peso=10 on=2"},
           {"<week>AAECAwQFBgcICQoLDA0ODxAREhMU</week>" + req, 0, "week=20 cat=null pat=null peso=10 on=2"},
           {"<is_week_null>1</is_week_null><week>AAECAwQFBgcICQoLDA0ODxAREhMU</week>" + req, 0,
            "week=null cat=null pat=null peso=10 on=2"},
           {"<cat_ents>YQBiAAA=</cat_ents>" + req, 0, "week=null cat=null pat=null peso=10 on=2"},
           {"<cat_ents_size>5</cat_ents_size><cat_ents>YQBiAAA=</cat_ents>" + req, 0,
            "week=null cat=[a,b,] pat=null peso=10 on=2"},
           {"<cat_ents_size>5</cat_ents_size><cat_ents>%%</cat_ents><pat_ents_size>-1</pat_ents_size>" + req, 0,
            "week=null cat=[] pat=null peso=10 on=2"},
           {"<cat_ents_size>9</cat_ents_size><cat_ents>YWJj</cat_ents>" + req, 0,
            "week=null cat=[abc,] pat=null peso=10 on=2"},
           {"<peso>0</peso><enabled>0</enabled>" + req, 0, "week=null cat=null pat=null peso=0 on=0"},
           {"<acao>4</acao>", -6, ""},
           {"<match_mode>1</match_mode>", -6, ""},
           {"<match_mode>x</match_mode><acao>4</acao>", -2, ""},
       }) {
    const std::string doc = "<data><sites_def><site_def>" + item + "</site_def></sites_def></data>";
    Sites back(doc);
    EXPECT_EQ(back.rc, rc) << item;
    // A failed read has to reset head, which began as a non-null value, and leaves no site to
    // describe.
    if (rc != 0) {
      EXPECT_EQ(back.head, nullptr) << item;
      continue;
    }
    ASSERT_NE(back.head, nullptr);
    const site_def* s = back.head;
    // Shorter than shape, with only the members these fallbacks touch, in the layout of want.
    std::string got = "week=" + (s->week == nullptr ? std::string("null") : std::to_string(s->week[20])) +
                      " cat=" + names_text(s->cat_ents) + " pat=" + names_text(s->pat_ents) +
                      " peso=" + std::to_string(s->peso) + " on=" + std::to_string(s->enabled);
    EXPECT_EQ(got, want) << item;
  }
}

TEST(SiteDoc, StandaloneEmptyInputsAndArguments) {
  // No input, an empty collection and no collection all count as zero sites, which is a success
  // with a NULL head. Cut-off XML is -2 and a missing output pointer -3.
  for (const char* doc : {"", "<data><sites_def/></data>", "<data/>"}) {
    Sites back(doc);
    EXPECT_EQ(back.rc, 0) << doc;
    EXPECT_EQ(back.head, nullptr) << doc;
  }
  Sites broken("<data><sites_def>");
  EXPECT_EQ(broken.rc, -2);
  EXPECT_EQ(broken.head, nullptr);
  EXPECT_EQ(desempacota_site_def_standalone("<data/>", 7, nullptr), -3);
  char* text = reinterpret_cast<char*>(1);
  int len = -1;
  // Packing no sites succeeds without making a document. text and len start at 1 and -1, so the
  // NULL and 0 checked below must have been written by the call.
  EXPECT_EQ(empacota_site_def_standalone(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empacota_site_def_standalone(nullptr, &len, nullptr), -3);
}

// A profile-like document: two site sections and a blocked-file section
// under the profile item, read back with the profile item current.
struct Profile {
  site_def* http = nullptr;
  site_def* ftp = nullptr;
  // Held by value, so release frees its fields and not the record. The braces zero it, which lets
  // release run on a profile that was never filled.
  http_av_def av{};
};

std::string pack_profile(const Profile& p) {
  int rc = 0;
  RecDoc doc(&rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(doc.insertChild(nullptr, "data", ""), 0);
  // The section writers take the path of an existing parent, so data, acls and acl are put in
  // place first.
  EXPECT_EQ(doc.insertChild("/data", "acls", ""), 0);
  EXPECT_EQ(doc.insertChild("/data/acls", "acl", ""), 0);
  EXPECT_EQ(empacota_site_def(&doc, "/data/acls/acl", "sites_http", "site_http", p.http), 0);
  EXPECT_EQ(empacota_site_def(&doc, "/data/acls/acl", "sites_ftp", "site_ftp", p.ftp), 0);
  EXPECT_EQ(empacota_http_av_def(&doc, "/data/acls/acl", "blocked_files", &p.av), 0);
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(doc.getXmlTree(&text, &len), 0);
  return take_doc(text, len);
}

// Returns the first error. Later sections are then not read, and what earlier ones produced stays
// in p for the caller to release.
int unpack_profile(const std::string& text, int n_http, int n_ftp, Profile* p) {
  int rc = 0;
  RecDoc doc(text.c_str(), static_cast<int>(text.size()), &rc);
  if (rc != 0) return rc;
  // Makes item 0 current. The site sections are then named from below it, while the blocked-file
  // path begins with the item's own name, acl.
  if ((rc = doc.setRoot("/data/acls/acl", 0)) != 0) return rc;
  rc = desempacota_site_def(&doc, "/sites_http", "/site_http", n_http, &p->http);
  if (rc == 0) rc = desempacota_site_def(&doc, "/sites_ftp", "/site_ftp", n_ftp, &p->ftp);
  if (rc == 0) rc = desempacota_av_def(&doc, "/acl/blocked_files", &p->av);
  // Reached after a failed section too, so the root is left on each path that has set it.
  doc.leaveRoot();
  return rc;
}

// Also takes a half-read profile, whose members not reached are still NULL or zero.
void release(Profile* p) {
  libera_site_def(&p->http);
  libera_site_def(&p->ftp);
  rec_release_fields(&kHttpAvTable, &p->av);
}

TEST(SiteDoc, SectionsOfAProfileRoundTrip) {
  Profile in;
  in.http = new_site(1, true, {"news"});
  in.http->prox = new_site(2, false, {"games"});
  // Written as lists without names, as these lists read back.
  for (site_def* x = in.http; x != nullptr; x = x->prox) x->pat_ents = make_list({});
  // Its lists stay NULL and come back empty, so ftp is checked member by member and not through
  // shape as http is.
  in.ftp = new_site(3, false, {});
  // Packed as 4 + 4 + 1 = 9 bytes with the closing NUL; intranet below makes 9 + 1 = 10. These are
  // the sizes expected in the document.
  in.av.extensions = make_list({"exe", "scr"});
  in.av.excluded_sites_ents = make_list({"intranet"});
  in.av.action_cypher = -1;
  in.av.action_corrupt = 2;
  std::string doc = pack_profile(in);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc, "<sites_ftp><site_ftp><is_week_null>1</is_week_null>")) << doc;
  // A NULL type list: size 0 and no data; the excluded sites in size form.
  EXPECT_TRUE(has(doc,
                  "<blocked_files><mime_types><size>0</size></mime_types><extensions><size>9</size>"
                  "<extension>ZXhlAHNjcgAA</extension></extensions><excluded_sites_ents_size>10"
                  "</excluded_sites_ents_size><excluded_sites_ents>aW50cmFuZXQAAA==</excluded_sites_ents>"
                  "<action_cypher>-1</action_cypher><action_corrupt>2</action_corrupt></blocked_files>"))
      << doc;

  Profile back;
  ASSERT_EQ(unpack_profile(doc, 2, 1, &back), 0);
  EXPECT_EQ(shape(back.http), shape(in.http));
  EXPECT_EQ(names_text(back.ftp->cat_ents), "[]");
  EXPECT_EQ(back.ftp->acao, 3);
  EXPECT_EQ(names_text(back.av.mime_types), "[]");  // NULL reads back as an empty list
  EXPECT_EQ(names_text(back.av.extensions), "[exe,scr,]");
  EXPECT_EQ(names_text(back.av.excluded_sites_ents), "[intranet,]");
  EXPECT_EQ(back.av.action_cypher, -1);
  EXPECT_EQ(back.av.action_corrupt, 2);
  std::string second = pack_profile(back);
  Profile third;
  ASSERT_EQ(unpack_profile(second, 2, 1, &third), 0);
  EXPECT_EQ(pack_profile(third), second);

  // More sites counted than written: -8, and what was read is the caller's.
  Profile shortp;
  // Three http sites are asked for and the document has two. Those two are not handed over, so
  // http stays NULL.
  EXPECT_EQ(unpack_profile(doc, 3, 1, &shortp), -8);
  EXPECT_EQ(shortp.http, nullptr);
  Profile partial;
  // Here the http section is complete and the ftp section is one short, so the error comes with
  // http already filled, and release below has to free it.
  EXPECT_EQ(unpack_profile(doc, 2, 2, &partial), -8);
  EXPECT_EQ(shape(partial.http), shape(in.http));
  for (Profile* p : {&in, &back, &third, &shortp, &partial}) release(p);
}

TEST(SiteDoc, BlockedFilesSectionFallsBackToEmptyLists) {
  // Missing section, bad sizes and bad data: never NULL type lists.
  for (const char* section :
       {"", "<blocked_files/>",
        "<blocked_files><mime_types><size>-3</size></mime_types><extensions><size>4</size><extension>@@</extension>"
        "</extensions><excluded_sites_ents_size>0</excluded_sites_ents_size></blocked_files>"}) {
    std::string text = std::string("<data><acls><acl>") + section + "</acl></acls></data>";
    int rc = 0;
    RecDoc doc(text.c_str(), static_cast<int>(text.size()), &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(doc.setRoot("/data/acls/acl", 0), 0);
    http_av_def av{};
    // A value from before the read: the 0 expected below shows that an absent action is written as
    // 0 and not left alone.
    av.action_cypher = 9;
    ASSERT_EQ(desempacota_av_def(&doc, "/acl/blocked_files", &av), 0) << section;
    EXPECT_EQ(names_text(av.mime_types), "[]") << section;
    EXPECT_EQ(names_text(av.extensions), "[]") << section;
    // Unlike the two type lists, the excluded sites stay NULL when they are absent or have size 0.
    EXPECT_EQ(av.excluded_sites_ents, nullptr) << section;
    EXPECT_EQ(av.action_cypher, 0) << section;
    rec_release_fields(&kHttpAvTable, &av);
  }

  // No memory for a list: -1 and nothing held.
  const std::string text =
      "<data><av><mime_types><size>5</size><types>YQBiAAA=</types></mime_types><extensions><size>3</size>"
      "<extension>YQAA</extension></extensions></av></data>";
  // The first lambda parses and reads anew on each run, and the second checks the code of a run in
  // which an allocation failed.
  int failures = each_allocation_failing(
      [&] {
        int rc = 0;
        RecDoc doc(text.c_str(), static_cast<int>(text.size()), &rc);
        if (rc != 0) return rc;
        http_av_def av{};
        rc = desempacota_av_def(&doc, "/data/av", &av);
        // The second list can fail after the first was made; the first must then be released and
        // its pointer cleared.
        if (rc != 0) {
          EXPECT_EQ(av.mime_types, nullptr);
          EXPECT_EQ(av.extensions, nullptr);
        }
        rec_release_fields(&kHttpAvTable, &av);
        return rc;
      },
      [](int rc) { EXPECT_EQ(rc, -1); });
  // Two lists are read, so at least two allocations must have failed; the exact number is left
  // open.
  EXPECT_GE(failures, 2);
}

TEST(SiteDoc, ArgumentsAndPathLimit) {
  int rc = 0;
  RecDoc doc(&rc);
  ASSERT_EQ(doc.insertChild(nullptr, "data", ""), 0);
  // Joined to /data by a separator this makes a path of 5 + 1 + 250 = 256 characters, which is
  // refused with -3.
  const std::string coll(250, 'c');
  EXPECT_EQ(empacota_site_def(&doc, "/data", coll.c_str(), "site", nullptr), -3);
  EXPECT_EQ(empacota_site_def(&doc, "/data", "sites", nullptr, nullptr), -3);
  EXPECT_EQ(empacota_http_av_def(&doc, "/data", "av", nullptr), -3);
  // The path doesn't exist in this document either, yet the code is the one for a bad argument.
  EXPECT_EQ(desempacota_site_def(&doc, "/data/sites", "/site", 1, nullptr), -3);
  EXPECT_EQ(desempacota_av_def(&doc, "/data/av", nullptr), -3);
}

}  // namespace
