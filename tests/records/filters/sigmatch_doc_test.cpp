// The signature-IDS configuration documents and the signature updater's
// status documents: round trips, the readers' defaults and required
// elements, and the release of variable lists.
#include "records/filters/sigmatch_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>

#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"

namespace {

// The record is taken by reference and its address handed on, so one helper serves every writer
// that takes an output pair and a record pointer.
template <typename T, typename Pack>
std::string pack_rec(Pack pack, const T& rec) {
  return packed(pack, &rec);
}

TEST(SnortDownStatus, EightDecimalsAndRequiredElements) {
  download_update_status in{42.5, BASE_DOWNLOAD_INSTALING};
  std::string doc = pack_rec(empacota_snort_download_status, in);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc, "<snort_down_status><down_prog>42.50000000</down_prog><down_status>2</down_status>"));
  download_update_status back{};
  ASSERT_EQ(desempacota_snort_download_status(doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  // Exact comparison of the doubles is sound because 42.5 has an exact binary form and eight
  // decimals write it without loss.
  EXPECT_EQ(back.down_prog, 42.5);
  EXPECT_EQ(back.down_status, BASE_DOWNLOAD_INSTALING);
  EXPECT_EQ(pack_rec(empacota_snort_download_status, back), doc);

  // Both elements are required: leaving out either gives -5, while a document that is not well
  // formed gives -2.
  struct Case {
    const char* doc;
    int rc;
  } cases[] = {
      {"<data><snort_down_status><down_prog>0.12345678</down_prog><down_status>5</down_status></snort_down_status>"
       "</data>",
       0},
      {"<data><snort_down_status><down_status>5</down_status></snort_down_status></data>", -5},
      {"<data><snort_down_status><down_prog>1</down_prog></snort_down_status></data>", -5},
      {"<data><snort_down_status>", -2},
  };
  for (const Case& c : cases) {
    download_update_status r{};
    EXPECT_EQ(desempacota_snort_download_status(c.doc, static_cast<int>(std::strlen(c.doc)), &r), c.rc) << c.doc;
  }
  // A null text with a positive length and a good text with length 0 are refused separately, so
  // each condition is seen to work alone.
  EXPECT_EQ(desempacota_snort_download_status(nullptr, 5, &back), -3);
  EXPECT_EQ(desempacota_snort_download_status(doc.c_str(), 0, &back), -3);
  EXPECT_EQ(desempacota_snort_download_status(doc.c_str(), static_cast<int>(doc.size()), nullptr), -3);
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_snort_download_status(&text, &len, nullptr), -3);
  EXPECT_EQ(empacota_snort_download_status(nullptr, &len, &in), -3);
}

TEST(BpfDownloadStatus, RoundTripAndOptionalElements) {
  // The version 9000000000 does not fit in 32 bits and the -1 is negative, so a narrowed or
  // unsigned field would change the written text.
  clfwbpf_download_status in{1700000000, 1700000100, -1, 9000000000LL, 7, "server refused"};
  std::string doc = pack_rec(empacota_bpf_download_status, in);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc,
                  "<bpf_download_status><last_ids_update>1700000000</last_ids_update><last_app_flts_update>"
                  "1700000100</last_app_flts_update><last_failed_donwload>-1</last_failed_donwload>"
                  "<ids_update_ver>9000000000</ids_update_ver><app_flts_update_ver>7</app_flts_update_ver>"
                  "<last_error_reason>server refused</last_error_reason></bpf_download_status>"));
  clfwbpf_download_status back{};
  ASSERT_EQ(desempacota_bpf_download_status(doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  // Packing the record again and comparing the documents covers all the fields at once, with no
  // member-by-member list to keep up to date.
  EXPECT_EQ(pack_rec(empacota_bpf_download_status, back), doc);

  // Only the reason: every number 0.
  const std::string only =
      "<data><bpf_download_status><last_error_reason>timeout</last_error_reason>"
      "</bpf_download_status></data>";
  // The record still holds the values of the previous read, so the zero sum below shows that the
  // reader clears what the document leaves out.
  ASSERT_EQ(desempacota_bpf_download_status(only.c_str(), static_cast<int>(only.size()), &back), 0);
  EXPECT_EQ(back.last_ids_update + back.last_app_flts_update + back.last_failed_donwload + back.ids_update_ver +
                back.app_flts_update_ver,
            0);
  EXPECT_STREQ(back.last_error_reason, "timeout");
  // A reason longer than its field is cut to 99 characters.
  const std::string longer = "<data><bpf_download_status><last_error_reason>" + std::string(150, 'r') +
                             "</last_error_reason></bpf_download_status></data>";
  ASSERT_EQ(desempacota_bpf_download_status(longer.c_str(), static_cast<int>(longer.size()), &back), 0);
  EXPECT_EQ(std::string(back.last_error_reason), std::string(99, 'r'));
  // A leading zero byte counts as a broken document here, and only a null text or a missing record
  // is an argument error.
  EXPECT_EQ(desempacota_bpf_download_status("\0x", 2, &back), -2);
  EXPECT_EQ(desempacota_bpf_download_status(nullptr, 0, &back), -3);
}

TEST(BpfDownloadConf, DefaultsAndRoundTrip) {
  // A missing element takes its default: 127, which has the seven lowest bits set, for week_flags,
  // and 1 for hour and minute. The last case gives explicit zeros, which must be kept and not
  // replaced by those defaults.
  struct Case {
    const char* doc;
    vki32 week, hour, minute;
  } cases[] = {
      {"<data><bpf_download_conf/></data>", 127, 1, 1},
      {"<data><bpf_download_conf><hour>23</hour></bpf_download_conf></data>", 127, 23, 1},
      {"<data><bpf_download_conf><week_flags>0</week_flags><hour>0</hour><minute>59</minute></bpf_download_conf>"
       "</data>",
       0, 0, 59},
  };
  for (const Case& c : cases) {
    // The record starts at zero, so the non-zero defaults can only come from the reader.
    clfwbpf_download_conf r{};
    ASSERT_EQ(desempacota_bpf_download_conf(c.doc, static_cast<int>(std::strlen(c.doc)), &r), 0) << c.doc;
    EXPECT_EQ(r.week_flags, c.week) << c.doc;
    EXPECT_EQ(r.hour, c.hour) << c.doc;
    EXPECT_EQ(r.minute, c.minute) << c.doc;
    std::string doc = pack_rec(empacota_bpf_download_conf, r);
    expect_valid_doc(doc);
    clfwbpf_download_conf again{};
    ASSERT_EQ(desempacota_bpf_download_conf(doc.c_str(), static_cast<int>(doc.size()), &again), 0);
    EXPECT_EQ(pack_rec(empacota_bpf_download_conf, again), doc);
  }
  clfwbpf_download_conf r{};
  EXPECT_EQ(desempacota_bpf_download_conf("<data>", 6, &r), -2);
  EXPECT_EQ(desempacota_bpf_download_conf("", 0, &r), -3);
}

// Three variables are linked front first, the middle one without a name, so the release must cope
// with a null text inside the list. It must also clear the caller's head, and accept a list that
// is already empty as well as a null argument.
TEST(SnortVars, ReleasedThroughTheirRows) {
  fwsigmatch_var* head = nullptr;
  for (int i = 0; i < 3; i++) {
    auto* v = new_rec<fwsigmatch_var>();
    v->name = i == 1 ? nullptr : rec_strdup("HOME_NET");
    v->value = rec_strdup("any");
    v->next = head;
    head = v;
  }
  free_snort_conf_vars(&head);
  EXPECT_EQ(head, nullptr);
  free_snort_conf_vars(&head);
  free_snort_conf_vars(nullptr);
}

// A variable list built from (name, value, read_only) triples, in order.
fwsigmatch_var* make_vars(std::initializer_list<std::tuple<const char*, const char*, int>> vars) {
  fwsigmatch_var* head = nullptr;
  // tail holds the address of the link to fill next, at first head itself, so the first variable
  // needs no special case and the order of the triples is kept.
  fwsigmatch_var** tail = &head;
  for (const auto& [name, value, ro] : vars) {
    // The last variable's next is never assigned here, so the end of the list depends on new_rec
    // returning a cleared record. The caller owns the list and gives it back with
    // free_snort_conf_vars.
    auto* v = new_rec<fwsigmatch_var>();
    v->name = name != nullptr ? rec_strdup(name) : nullptr;
    v->value = value != nullptr ? rec_strdup(value) : nullptr;
    v->read_only = ro;
    *tail = v;
    tail = &v->next;
  }
  return head;
}

// "name=value(ro);" per variable, NULL texts as "-".
std::string var_shape(const fwsigmatch_var* v) {
  std::string s;
  for (; v != nullptr; v = v->next)
    s += std::string(v->name ? v->name : "-") + "=" + (v->value ? v->value : "-") + "(" + std::to_string(v->read_only) +
         ");";
  return s;
}

std::string pack_conf(const fwsigmatch_conf& c) { return pack_rec(empacota_snort_conf, c); }
std::string pack_user(const fwsigmatch_user_conf& c) { return pack_rec(empacota_snort_user_conf, c); }

// Variables that a successful read puts in the record belong to the caller, who must release them.
int read_conf(const std::string& doc, fwsigmatch_conf* c) {
  return desempacota_snort_conf(doc.c_str(), static_cast<int>(doc.size()), c);
}
// As with read_conf, the caller releases the variables. Fields that the reader does not set keep
// what the caller put there, which the schedule tests rely on.
int read_user(const std::string& doc, fwsigmatch_user_conf* c) {
  return desempacota_snort_user_conf(doc.c_str(), static_cast<int>(doc.size()), c);
}

TEST(SnortConf, VariablesCountedInTheirAttributeAndDoubleRoundTrip) {
  // The initializer follows the record's order, in which last_update comes right after the
  // variables, while the document writes it last. The third value holds &, < and >, which must be
  // escaped in the document and come back unchanged.
  fwsigmatch_conf in{make_vars({{"HOME_NET", "[10.0.0.0/8,192.168.0.0/16]", 1},
                                {"EXTERNAL_NET", "!$HOME_NET", 0},
                                {"HTTP_PORTS", "80 & 8080 <alt>", 0}}),
                     1700000000123LL, 12, -1};
  std::string first = pack_conf(in);
  // The document is a text of its own, so the list can go as soon as it is packed.
  free_snort_conf_vars(&in.vars);
  expect_valid_doc(first);
  EXPECT_EQ(xpath(first, "string(/data/variables/@num_vars)"), "3");
  EXPECT_EQ(xpath(first, "count(/data/variables/variable)"), "3");
  EXPECT_TRUE(has(first,
                  "<data><variables num_vars=\"3\"><variable><name>HOME_NET</name><value>[10.0.0.0/8,192.168.0.0/16]"
                  "</value><read_only>1</read_only></variable>"));
  EXPECT_TRUE(has(first,
                  "</variables><n_dpi_filters>12</n_dpi_filters><n_ids_filters>-1</n_ids_filters><last_update>"
                  "1700000000123</last_update></data>"));
  // Each pass reads the previous document and writes the next: docs[0] gives docs[1], which gives
  // docs[2]. All three must be equal, so neither reading nor writing may drift.
  std::string docs[3] = {first};
  for (int i = 1; i < 3; i++) {
    fwsigmatch_conf back{};
    ASSERT_EQ(read_conf(docs[i - 1], &back), 0);
    EXPECT_EQ(var_shape(back.vars),
              "HOME_NET=[10.0.0.0/8,192.168.0.0/16](1);EXTERNAL_NET=!$HOME_NET(0);HTTP_PORTS=80 & 8080 <alt>(0);");
    EXPECT_EQ(back.last_update, 1700000000123LL);
    EXPECT_EQ(back.n_dpi_filters, 12);
    EXPECT_EQ(back.n_ids_filters, -1);
    docs[i] = pack_conf(back);
    free_snort_conf_vars(&back.vars);
  }
  EXPECT_EQ(docs[1], first);
  EXPECT_EQ(docs[2], docs[1]);

  // No variables: the attribute says 0, and the list reads as none.
  fwsigmatch_conf none{nullptr, 5, 0, 0};
  std::string empty = pack_conf(none);
  expect_valid_doc(empty);
  EXPECT_EQ(xpath(empty, "string(/data/variables/@num_vars)"), "0");
  // The variables element is written even without variables, since the reader fails with -5 when
  // it is missing.
  EXPECT_TRUE(has(empty, "<data><variables num_vars=\"0\"/><n_dpi_filters>"));
  fwsigmatch_conf back{};
  ASSERT_EQ(read_conf(empty, &back), 0);
  EXPECT_EQ(back.vars, nullptr);
  EXPECT_EQ(back.last_update, 5);
}

TEST(SnortConf, VariableListReading) {
  // The trailing n_ids_filters of 4 is a marker that shows whether the rest of the record was
  // filled in.
  auto doc = [](const std::string& vars) { return "<data>" + vars + "<n_ids_filters>4</n_ids_filters></data>"; };
  auto var = [](const std::string& body) { return "<variable>" + body + "</variable>"; };
  const std::string a = var("<name>A</name><value>1</value><read_only>1</read_only>");
  const std::string b = var("<name>B</name><value>2</value>");
  // The num_vars attribute decides how many variables are read, and zero or a negative count reads
  // none. An empty name element is accepted where a missing one fails the list. The codes tell the
  // faults apart: -7 for no attribute, -5 for no variables element, -2 for a count that is not a
  // number. An unreadable read_only only falls back to 0.
  struct Case {
    std::string doc;
    int rc;
    std::string vars;
  } cases[] = {
      {doc("<variables num_vars=\"2\">" + a + b + "</variables>"), 0, "A=1(1);B=2(0);"},
      // Only the counted variables are read.
      {doc("<variables num_vars=\"1\">" + a + b + "</variables>"), 0, "A=1(1);"},
      // Empty texts read as absent ones.
      {doc("<variables num_vars=\"1\">" + var("<name/><value></value>") + "</variables>"), 0, "-=-(0);"},
      {doc("<variables num_vars=\"0\">" + a + "</variables>"), 0, ""},
      {doc("<variables num_vars=\"-1\">" + a + "</variables>"), 0, ""},
      // Counted but missing, or without a name or a value: nothing is kept.
      {doc("<variables num_vars=\"3\">" + a + b + "</variables>"), SIGMATCH_BAD_VARS, ""},
      {doc("<variables num_vars=\"2000000000\">" + a + "</variables>"), SIGMATCH_BAD_VARS, ""},
      {doc("<variables num_vars=\"2\">" + a + var("<value>2</value>") + "</variables>"), SIGMATCH_BAD_VARS, ""},
      {doc("<variables num_vars=\"2\">" + a + var("<name>B</name>") + "</variables>"), SIGMATCH_BAD_VARS, ""},
      {doc("<variables>" + a + "</variables>"), -7, ""},
      {doc(""), -5, ""},
      {doc("<variables num_vars=\"two\">" + a + "</variables>"), -2, ""},
      {doc("<variables num_vars=\"1\">" + var("<name>A</name><value>1</value><read_only>x</read_only>") +
           "</variables>"),
       0, "A=1(0);"},
  };
  for (const Case& c : cases) {
    fwsigmatch_conf r{};
    EXPECT_EQ(read_conf(c.doc, &r), c.rc) << c.doc;
    EXPECT_EQ(var_shape(r.vars), c.vars) << c.doc;
    // On failure the marker must still be 0: a list that does not read leaves no half-filled
    // record.
    EXPECT_EQ(r.n_ids_filters, c.rc == 0 ? 4 : 0) << c.doc;
    free_snort_conf_vars(&r.vars);
  }
}

TEST(SnortConf, ArgumentsAndEmptyInput) {
  fwsigmatch_conf c{};
  // Non-null and non-zero starting values make the reset of both outputs visible.
  char* text = reinterpret_cast<char*>(1);
  int len = 9;
  EXPECT_EQ(empacota_snort_conf(&text, &len, nullptr), SIGMATCH_NO_RECORD);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empacota_snort_conf(nullptr, &len, &c), -3);
  EXPECT_EQ(empacota_snort_user_conf(&text, &len, nullptr), SIGMATCH_NO_RECORD);
  // Length pointer and record are both null here, and -3 is the answer: the output pointers are
  // checked before the record.
  EXPECT_EQ(empacota_snort_user_conf(&text, nullptr, nullptr), -3);
  // Input that is null or of zero length counts as no record, while a null target is an argument
  // error and a leading zero byte a broken document.
  EXPECT_EQ(desempacota_snort_conf(nullptr, 10, &c), SIGMATCH_NO_RECORD);
  EXPECT_EQ(desempacota_snort_conf("<data/>", 0, &c), SIGMATCH_NO_RECORD);
  EXPECT_EQ(desempacota_snort_conf("<data/>", 7, nullptr), -3);
  EXPECT_EQ(desempacota_snort_conf("\0x", 2, &c), -2);
  fwsigmatch_user_conf u{};
  EXPECT_EQ(desempacota_snort_user_conf(nullptr, 0, &u), SIGMATCH_NO_RECORD);
  EXPECT_EQ(desempacota_snort_user_conf("<data/>", 7, nullptr), -3);
}

fwsigmatch_user_conf user_conf(vku8 on, vki16 period, vki16 hour, vki16 minute) {
  fwsigmatch_user_conf c{};
  c.auto_update_enabled = on;
  c.period = period;
  c.update_hour = hour;
  c.update_minute = minute;
  // The days alternate in sign, 0, -1, 2, -3 and so on, so a lost sign or a shifted position
  // changes the result.
  for (int i = 0; i < FWSIGMATCH_N_DAYS; i++) c.days[i] = static_cast<vki8>(i % 2 == 0 ? i : -i);
  return c;
}

// The form is switch:period/hour/minute:days, for example "1:2/23/59:0,-1,2,". Variables are left
// out, as var_shape covers them.
std::string schedule(const fwsigmatch_user_conf& c) {
  std::string s = std::to_string(c.auto_update_enabled) + ":" + std::to_string(c.period) + "/" +
                  std::to_string(c.update_hour) + "/" + std::to_string(c.update_minute) + ":";
  for (vki8 d : c.days) s += std::to_string(d) + ",";
  return s;
}

TEST(SnortUserConf, ScheduleWrittenOnlyWhenOnAndDoubleRoundTrip) {
  fwsigmatch_user_conf on = user_conf(5, 2, 23, 59);  // any non-zero switch is on
  on.vars = make_vars({{"HOME_NET", "any", 0}});
  std::string first = pack_user(on);
  expect_valid_doc(first);
  EXPECT_EQ(xpath(first, "string(/data/rulesbase/update/@auto)"), "true");
  EXPECT_EQ(xpath(first, "count(/data/rulesbase/update/days/day)"), "31");
  // XPath counts from 1, so day[31] is days[30], which holds 30 because even positions keep a
  // positive value.
  EXPECT_EQ(xpath(first, "string(/data/rulesbase/update/days/day[31])"), "30");
  EXPECT_EQ(xpath(first, "string(/data/variables/@num_vars)"), "1");
  EXPECT_TRUE(has(first,
                  "</variables><rulesbase><update auto=\"true\"><period>2</period><hour>23</hour><minute>59</minute>"
                  "<days><day>0</day><day>-1</day><day>2</day>"));
  std::string docs[3] = {first};
  for (int i = 1; i < 3; i++) {
    fwsigmatch_user_conf back{};
    ASSERT_EQ(read_user(docs[i - 1], &back), 0);
    EXPECT_EQ(var_shape(back.vars), "HOME_NET=any(0);");
    // The switch was 5 and is written as "true", which reads back as 1. The expected record is
    // adjusted to that before comparing, and the other fields must match as they were.
    on.auto_update_enabled = 1;
    EXPECT_EQ(schedule(back), schedule(on));
    docs[i] = pack_user(back);
    free_snort_conf_vars(&back.vars);
  }
  EXPECT_EQ(docs[2], docs[1]);
  EXPECT_EQ(docs[1], first);
  free_snort_conf_vars(&on.vars);

  // Off: the update element alone, whatever the record's schedule holds.
  std::string off = pack_user(user_conf(0, 2, 23, 59));
  expect_valid_doc(off);
  EXPECT_TRUE(has(off, "<data><variables num_vars=\"0\"/><rulesbase><update auto=\"false\"/></rulesbase></data>"));
}

TEST(SnortUserConf, SwitchAndScheduleReading) {
  const std::string vars = "<variables num_vars=\"1\"><variable><name>V</name><value>x</value></variable></variables>";
  // These thirty days are one short of the required 31. They serve the count failure as they are,
  // and the bad-value case with one more entry in front.
  std::string days30;
  for (int i = 0; i < 30; i++) days30 += "<day>" + std::to_string(i) + "</day>";
  const std::string days = days30 + "<day>30</day>";
  auto doc = [&](const std::string& update) {
    return "<data>" + vars + "<rulesbase>" + update + "</rulesbase></data>";
  };
  const std::string sched = "<period>1</period><hour>2</hour><minute>3</minute><days>" + days + "</days>";
  std::string read_days;
  for (int i = 0; i < 31; i++) read_days += std::to_string(i) + ",";
  // The days given by the caller include negative values while those in the documents are all
  // positive, so an overwritten schedule cannot pass for an untouched one.
  const fwsigmatch_user_conf given = user_conf(0, 7, 8, 9);
  const std::string untouched = schedule(given);
  // Only the exact text "true" turns the schedule on: "TRUE" and an empty attribute read as off,
  // and the schedule in the document is then ignored. Thirty days give -8. With the unreadable "z"
  // in front the count is right at 31, so that case fails on the value instead, with -2. A missing
  // minute or a missing variables element gives -5.
  struct Case {
    std::string doc;
    int rc;
    std::string sched;  // the caller gave 0:7/8/9 and its own days
    std::string vars;
  } cases[] = {
      {doc("<update auto=\"true\">" + sched + "</update>"), 0, "1:1/2/3:" + read_days, "V=x(0);"},
      {doc("<update auto=\"false\">" + sched + "</update>"), 0, untouched, "V=x(0);"},
      {doc("<update auto=\"TRUE\">" + sched + "</update>"), 0, untouched, "V=x(0);"},
      {doc("<update auto=\"\"/>"), 0, untouched, "V=x(0);"},
      // Failures leave the caller's record as it was, with no variables.
      {doc("<update/>"), -7, untouched, ""},
      {doc(""), -5, untouched, ""},
      {doc("<update auto=\"true\"><period>1</period><hour>2</hour><days>" + days + "</days></update>"), -5, untouched,
       ""},
      {doc("<update auto=\"true\"><period>1</period><hour>2</hour><minute>3</minute><days>" + days30 +
           "</days></update>"),
       -8, untouched, ""},
      {doc("<update auto=\"true\"><period>1</period><hour>2</hour><minute>3</minute><days><day>z</day>" + days30 +
           "</days></update>"),
       -2, untouched, ""},
      {"<data><rulesbase><update auto=\"true\">" + sched + "</update></rulesbase></data>", -5, untouched, ""},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy of the caller's record, so one case cannot leave its
    // schedule to the next.
    fwsigmatch_user_conf r = given;
    EXPECT_EQ(read_user(c.doc, &r), c.rc) << c.doc;
    EXPECT_EQ(schedule(r), c.sched) << c.doc;
    EXPECT_EQ(var_shape(r.vars), c.vars) << c.doc;
    free_snort_conf_vars(&r.vars);
  }
}

}  // namespace
