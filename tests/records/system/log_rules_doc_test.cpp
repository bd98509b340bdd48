// The log-export and report rules documents: linked lists with sub-reports
// and filters, numbered destination elements, schedule types as names, and
// the rules the packer refuses so that nothing stored fails to read back.
#include "records/system/log_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/testroot.h"
#include "sysdoc_support.h"

namespace {

// Takes the head of a linked list and packs every rule that follows through next.
std::string pack_rpt(const rpt_rule* r) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_rpt_rule(&text, &len, r), 0);
  return take_text(text, len);
}

std::string pack_exp(const log_eve_exp_rule* r) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_log_eve_exp_rule(&text, &len, r), 0);
  return take_text(text, len);
}

std::string xpath(const std::string& doc, const std::string& expr) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--xpath", expr, "-"}, &out, &doc), 0) << expr;
  // xmllint ends its output with a newline; dropping it lets the tests compare with exact strings
  // such as "12".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(RptRulesDoc, ThreeRulesOfTwoSubReportsWithTwoFiltersRoundTrip) {
  // The lists are built from stack arrays: 3 rules, 3 * 2 sub-reports and 6 * 2 filters. Rule i
  // owns sub-reports 2i and 2i + 1, and sub-report s of it owns filters 4i + 2s and the next, so
  // the last filter is 8 + 2 + 1 = 11.
  rpt_rule rules[3]{};
  rpt_sub_report subs[6]{};
  rpt_filter filters[12]{};
  const rpt_type types[] = {RPT_WEEKLY, RPT_ESPECIFICALY, RPT_MONTHLY};
  for (int i = 0; i < 3; i++) {
    rpt_rule& r = rules[i];
    r.next = i < 2 ? &rules[i + 1] : nullptr;
    std::snprintf(r.title, sizeof r.title, "rule %d & <more>", i);
    r.type = types[i];
    r.format = 2;
    r.hour = 23;
    r.minute = 59;
    r.flags = 0xFFFFFFFFu;
    r.day.w = 4;
    r.date = {1700000000, 1800000000};
    // The method selects the member of publish that is in use: 1 the local path, 2 the FTP
    // entries, 3 the SMTP entries. The three rules cover one each.
    r.publish_method = i + 1;
    if (i == 0) std::strcpy(r.publish.local_path, "/var/reports");
    if (i == 1) {
      // Entry 0 stays empty while entry 1 is filled, which shows that entries keep their
      // positions.
      r.publish.f.n_ftp = 2;
      std::strcpy(r.publish.f.ftp[1].server, "ftp.example");
      std::strcpy(r.publish.f.ftp[1].pass, "p");
    }
    if (i == 2) {
      r.publish.s.n_smtp = 3;
      std::strcpy(r.publish.s.smtp[2].msg, "see attached");
    }
    r.reports = &subs[2 * i];
    for (int s = 0; s < 2; s++) {
      rpt_sub_report& sub = subs[2 * i + s];
      sub.next = s == 0 ? &subs[2 * i + 1] : nullptr;
      // Gives 0, 1, 10, 11, 20 and 21, so the loop over the rules read back can tell a misplaced
      // or swapped sub-report.
      sub.key_pri = 10 * i + s;
      sub.max_key_pri = 7;
      sub.filters = &filters[4 * i + 2 * s];
      for (int f = 0; f < 2; f++) {
        rpt_filter& flt = filters[4 * i + 2 * s + f];
        flt.next = f == 0 ? &filters[4 * i + 2 * s + 1] : nullptr;
        flt.filter_type = f;
        flt.flags = 3;
        std::snprintf(flt.filter_data, sizeof flt.filter_data, "data %d", 4 * i + 2 * s + f);
      }
    }
  }
  std::string doc = pack_rpt(rules);
  expect_sound_doc(doc);
  EXPECT_EQ(xpath(doc, "count(//filters)"), "12");
  // The count comes after the rules it counts, as the last child element.
  EXPECT_EQ(xpath(doc, "name(/data/rpt_rules/*[last()])"), "n_rules");
  EXPECT_EQ(xpath(doc, "string(/data/rpt_rules/rule[2]/type)"), "RPT_ESPECIFICALY");
  // Destination elements are numbered from 0, so two FTP entries end at server_1. The three SMTP
  // entries of the next rule reach msg_2.
  EXPECT_EQ(xpath(doc, "count(/data/rpt_rules/rule[2]/server_2)"), "0");
  EXPECT_EQ(xpath(doc, "string(/data/rpt_rules/rule[3]/msg_2)"), "see attached");

  rpt_rule* back = nullptr;
  ASSERT_EQ(desempacota_rpt_rule(doc.c_str(), doc_len(doc), &back), 0);
  int n = 0;
  // Compares member by member because the records hold list pointers, which differ between the two
  // sets.
  for (rpt_rule* r = back; r != nullptr; r = r->next, n++) {
    EXPECT_STREQ(r->title, rules[n].title);
    EXPECT_EQ(r->type, rules[n].type);
    int subs_n = 0, filters_n = 0;
    for (rpt_sub_report* s = r->reports; s != nullptr; s = s->next, subs_n++) {
      EXPECT_EQ(s->key_pri, 10 * n + subs_n);
      for (rpt_filter* f = s->filters; f != nullptr; f = f->next) filters_n++;
    }
    EXPECT_EQ(subs_n, 2);
    EXPECT_EQ(filters_n, 4);
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(back->next->date.end, 1800000000);
  EXPECT_STREQ(back->next->publish.f.ftp[1].server, "ftp.example");
  // Packing the list that was read covers the fields not compared one by one above.
  EXPECT_EQ(pack_rpt(back), doc);
  // Only lists made by the reader go to this release; the rules packed above live on the stack.
  libera_rpt_rule(back);
}

// A type that is present but unknown is read as RPT_ESPECIFICALY, while a missing type fails with
// -6, as do a missing key_pri and a missing local path. max_key_pri is optional and falls back to
// 50.
TEST(RptRulesDoc, ReaderEdgeCases) {
  // Publish method 1 makes local_path a required element, so each case supplies it except the one
  // that tests its absence.
  const std::string head = "<data><rpt_rules><rule><title>t</title><publish_method>1</publish_method>";
  const std::string tail = "</rule><n_rules>1</n_rules></rpt_rules></data>";
  struct Case {
    const char* what;
    std::string body;
    int rc;
    rpt_type type;
    time_t end;
    int max_key_pri;  // of the first sub-report; -1: none
  } cases[] = {
      {"an unknown type is a fixed period", "<type>RPT_HOURLY</type><end>99</end><local_path>/x</local_path>", 0,
       RPT_ESPECIFICALY, 99, -1},
      {"a sub-report without max_key_pri",
       "<type>RPT_DAILY</type><local_path>/x</local_path><reports><key_pri>1</key_pri><n_filters>0</n_filters>"
       "</reports><n_reports>1</n_reports>",
       0, RPT_DAILY, 0, 50},
      {"a sub-report without key_pri",
       "<type>RPT_DAILY</type><local_path>/x</local_path><reports/><n_reports>1</n_reports>", -6, RPT_DAILY, 0, -1},
      {"no local path", "<type>RPT_DAILY</type>", -6, RPT_DAILY, 0, -1},
      {"no type", "<local_path>/x</local_path>", -6, RPT_DAILY, 0, -1},
  };
  for (const Case& c : cases) {
    std::string doc = head + c.body + tail;
    rpt_rule* r = nullptr;
    ASSERT_EQ(desempacota_rpt_rule(doc.c_str(), doc_len(doc), &r), c.rc) << c.what;
    // A failed rule must leave no list behind, so there is nothing to inspect or release for these
    // cases.
    if (c.rc != 0) {
      EXPECT_EQ(r, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(r->type, c.type) << c.what;
    EXPECT_EQ(r->date.end, c.end) << c.what;
    if (c.max_key_pri < 0) {
      EXPECT_EQ(r->reports, nullptr) << c.what;
    } else {
      ASSERT_NE(r->reports, nullptr) << c.what;
      EXPECT_EQ(r->reports->max_key_pri, c.max_key_pri) << c.what;
      EXPECT_EQ(r->reports->next, nullptr) << c.what;
    }
    libera_rpt_rule(r);
  }
}

// A count that says more rules, sub-reports or filters than follow fails
// the whole document, with nothing handed back (the leak checker sees
// anything a failed read keeps): a list cut short must not load as success
// with the rest missing.  No count at all is the missing-count code.
TEST(RuleDocs, CountsAboveTheItemsPresentFailTheWholeDocument) {
  const std::string exp_rule =
      "<rule><title>e</title><publish_method>1</publish_method><type>LOG_EVE_EXP_DAILY</type>"
      "<local_path>/x</local_path></rule>";
  auto exp_doc = [](const std::string& body) {
    return "<data><log_eve_exp_rules>" + body + "</log_eve_exp_rules></data>";
  };
  const std::string filter = "<filters><filter_type>1</filter_type></filters>";
  auto rpt_rule_with = [](const std::string& reports) {
    return "<rule><title>r</title><publish_method>1</publish_method><type>RPT_DAILY</type>"
           "<local_path>/x</local_path>" +
           reports + "</rule>";
  };
  // Leaves the filters and their count to the caller, so a case can make the two disagree.
  auto sub = [](const std::string& filters) { return "<reports><key_pri>1</key_pri>" + filters + "</reports>"; };
  auto rpt_doc = [](const std::string& body) { return "<data><rpt_rules>" + body + "</rpt_rules></data>"; };
  const std::string rpt_plain = rpt_rule_with("");

  // The rows place the wrong count at each level: rules, sub-reports and filters. In the filter
  // row a complete rule stands before the faulty one, so the failure comes when part of the list
  // has already been built.
  struct Case {
    const char* what;
    bool report;
    std::string doc;
    int rc;
    int rules;  // rules read when rc is 0
  } cases[] = {
      {"three export rules counted, two present", false, exp_doc(exp_rule + exp_rule + "<n_rules>3</n_rules>"), -8, 0},
      {"export rules without any count", false, exp_doc(exp_rule + exp_rule), -5, 0},
      {"no export rule and no count", false, exp_doc(""), -5, 0},
      {"no export rule, a count of 0", false, exp_doc("<n_rules>0</n_rules>"), 0, 0},
      {"two export rules counted, two present", false, exp_doc(exp_rule + exp_rule + "<n_rules>2</n_rules>"), 0, 2},
      {"three report rules counted, two present", true, rpt_doc(rpt_plain + rpt_plain + "<n_rules>3</n_rules>"), -8, 0},
      {"no report rule and no count", true, rpt_doc(""), -5, 0},
      {"two sub-reports counted, one present", true,
       rpt_doc(rpt_rule_with(sub("") + "<n_reports>2</n_reports>") + "<n_rules>1</n_rules>"), -8, 0},
      {"three filters counted, two present", true,
       rpt_doc(rpt_plain +
               rpt_rule_with(sub(filter + filter + "<n_filters>3</n_filters>") + "<n_reports>1</n_reports>") +
               "<n_rules>2</n_rules>"),
       -8, 0},
      {"sub-reports and filters as counted", true,
       rpt_doc(rpt_plain +
               rpt_rule_with(sub(filter + filter + "<n_filters>2</n_filters>") + "<n_reports>1</n_reports>") +
               "<n_rules>2</n_rules>"),
       0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int n = 0;
    int rc = 0;
    if (c.report) {
      // The reader has to replace this invalid pointer on failure too, because the walk and the
      // release below follow whatever it leaves.
      rpt_rule* r = reinterpret_cast<rpt_rule*>(1);
      rc = desempacota_rpt_rule(c.doc.c_str(), doc_len(c.doc), &r);
      for (const rpt_rule* p = r; p != nullptr; p = p->next) n++;
      libera_rpt_rule(r);
    } else {
      log_eve_exp_rule* r = reinterpret_cast<log_eve_exp_rule*>(1);
      rc = desempacota_log_eve_exp_rule(c.doc.c_str(), doc_len(c.doc), &r);
      for (const log_eve_exp_rule* p = r; p != nullptr; p = p->next) n++;
      libera_log_eve_exp_rule(r);
    }
    EXPECT_EQ(rc, c.rc);
    // On failure the walk must find no rule at all, not the two that were present.
    EXPECT_EQ(n, c.rules);
  }
}

TEST(ExportRulesDoc, FtpCountsTypesAndRefusedRules) {
  log_eve_exp_rule rule{};
  std::strcpy(rule.title, "daily export");
  rule.type = LOG_EVE_EXP_WEEKLY;
  rule.day.w = 3;
  rule.publish_method = 2;
  rule.publish.f.n_ftp = 2;
  std::strcpy(rule.publish.f.ftp[0].server, "a");
  // Filled on purpose beyond the count of 2: the packer goes by n_ftp, so no element ending in
  // "_2" may appear.
  std::strcpy(rule.publish.f.ftp[2].server, "not in use");
  std::string doc = pack_exp(&rule);
  expect_sound_doc(doc);
  // Entry 1 is in use but blank, and its members are still written, as empty elements.
  EXPECT_NE(doc.find("<path_1/>"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("_2>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<type>LOG_EVE_EXP_WEEKLY</type>"), std::string::npos) << doc;

  const std::string head = "<data><log_eve_exp_rules><rule><title>t</title><publish_method>2</publish_method>";
  const std::string tail = "</rule><n_rules>1</n_rules></log_eve_exp_rules></data>";
  // The fallbacks of the export rules: an unknown type reads as monthly on day 1, and a format
  // that is missing or unreadable reads as 1. An FTP count of 4 or -1 reads as 0, but a missing
  // count fails the document with -6.
  struct Case {
    const char* what;
    std::string body;
    int rc;
    int n_ftp;
    log_eve_exp_type type;
    int day;
    int format;
  } cases[] = {
      {"four FTP entries read as none", "<type>X</type><n_ftp>4</n_ftp><server_0>s</server_0>", 0, 0,
       LOG_EVE_EXP_MONTHLY, 1, 1},
      {"a negative count reads as none", "<type>LOG_EVE_EXP_DAILY</type><n_ftp>-1</n_ftp>", 0, 0, LOG_EVE_EXP_DAILY, 0,
       1},
      {"two entries", "<type>LOG_EVE_EXP_WEEKLY</type><w>5</w><n_ftp>2</n_ftp><format>x</format>", 0, 2,
       LOG_EVE_EXP_WEEKLY, 5, 1},
      {"no FTP count", "<type>LOG_EVE_EXP_DAILY</type>", -6, 0, LOG_EVE_EXP_DAILY, 0, 0},
  };
  for (const Case& c : cases) {
    std::string d = head + c.body + tail;
    log_eve_exp_rule* r = nullptr;
    ASSERT_EQ(desempacota_log_eve_exp_rule(d.c_str(), doc_len(d), &r), c.rc) << c.what;
    if (c.rc != 0) {
      EXPECT_EQ(r, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(r->publish.f.n_ftp, c.n_ftp) << c.what;
    // Holds for the row that supplies a server_0 as well, since with its count read as 0 the entry
    // is not taken over.
    EXPECT_EQ(r->publish.f.ftp[0].server[0], '\0') << c.what;
    EXPECT_EQ(r->type, c.type) << c.what;
    EXPECT_EQ(r->day.w, c.day) << c.what;
    EXPECT_EQ(r->format, c.format) << c.what;
    libera_log_eve_exp_rule(r);
  }
  // The title is required like the FTP count, and its absence gives the same -6.
  const std::string no_title =
      "<data><log_eve_exp_rules><rule><publish_method>1</publish_method><type>LOG_EVE_EXP_DAILY</type>"
      "<local_path>/x</local_path></rule><n_rules>1</n_rules></log_eve_exp_rules></data>";
  log_eve_exp_rule* r = reinterpret_cast<log_eve_exp_rule*>(1);
  EXPECT_EQ(desempacota_log_eve_exp_rule(no_title.c_str(), doc_len(no_title), &r), -6);
  EXPECT_EQ(r, nullptr);

  // Rules the reader would not take back are refused, with nothing written.
  log_eve_exp_rule second = rule;
  rule.next = &second;
  // The unary plus turns each lambda into a plain function pointer; the list needs elements of one
  // type, and every lambda has its own.
  for (auto spoil :
       {+[](log_eve_exp_rule* x) { x->type = static_cast<log_eve_exp_type>(7); },
        +[](log_eve_exp_rule* x) { x->publish.f.n_ftp = 4; }, +[](log_eve_exp_rule* x) { x->publish.f.n_ftp = -1; }}) {
    log_eve_exp_rule bad = second;
    spoil(&bad);
    // The bad rule stands second behind a good one, so the packer has to check the whole list and
    // may not hand out the part already accepted.
    rule.next = &bad;
    char* text = nullptr;
    int len = 0;
    EXPECT_EQ(empacota_log_eve_exp_rule(&text, &len, &rule), -3);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(len, 0);
  }
  rpt_rule rpt{};
  rpt.type = static_cast<rpt_type>(7);
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_rpt_rule(&text, &len, &rpt), -3);
  EXPECT_EQ(text, nullptr);
  // Making the type valid again leaves the SMTP count as the only reason to refuse. Three entries
  // pack in the round trip above, four do not.
  rpt.type = RPT_DAILY;
  rpt.publish_method = 3;
  rpt.publish.s.n_smtp = 4;
  EXPECT_EQ(empacota_rpt_rule(&text, &len, &rpt), -3);
  // An empty list is no error: it succeeds and yields no document.
  EXPECT_EQ(empacota_rpt_rule(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
