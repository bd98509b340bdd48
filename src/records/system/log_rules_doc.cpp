// The log-export and report rules documents as tables.  The numbered
// destination elements (server_0 ... msg_2) are rows of a variant on the
// destination count, one case per count, so that exactly the entries in use
// are written and read.
#include "records/engine/recfield.h"
#include "records/system/log_rules.h"

namespace {

// ---- numbered destinations, shared by both rule kinds through templates

#define FTP_ROWS(R, k)                                                                                    \
  RF_TEXT(R, publish.f.ftp[k].server, "server_" #k, 0), RF_TEXT(R, publish.f.ftp[k].user, "user_" #k, 0), \
      RF_TEXT(R, publish.f.ftp[k].pass, "pass_" #k, 0), RF_TEXT(R, publish.f.ftp[k].path, "path_" #k, 0)
// The index is pasted into the element name by `#k`, which takes the argument as spelled. It must
// therefore be a plain digit: SMTP_ROWS(P, 1) ties `to_1`, `from_1`, `subject_1` and `msg_1` to
// smtp[1], while a named constant would put its own name into the element.
#define SMTP_ROWS(R, k)                                                                             \
  RF_TEXT(R, publish.s.smtp[k].to, "to_" #k, 0), RF_TEXT(R, publish.s.smtp[k].from, "from_" #k, 0), \
      RF_TEXT(R, publish.s.smtp[k].subject, "subject_" #k, 0), RF_TEXT(R, publish.s.smtp[k].msg, "msg_" #k, 0)

// Both rule kinds have a `publish.f` of the same shape but at different offsets, so the rows are
// built once per rule type, as FtpRows<E> and FtpRows<P>. A type used here needs `publish.f.n_ftp`
// and `publish.f.ftp`.
template <typename R>
struct FtpRows {
  // Each longer list repeats the shorter one, because a case selects one whole table: a count of 2
  // takes `two`, the eight rows from `server_0` to `path_1`.
  static constexpr RecField one[] = {FTP_ROWS(R, 0)};
  static constexpr RecField two[] = {FTP_ROWS(R, 0), FTP_ROWS(R, 1)};
  static constexpr RecField three[] = {FTP_ROWS(R, 0), FTP_ROWS(R, 1), FTP_ROWS(R, 2)};
  static constexpr RecTable t1 = REC_TABLE(R, one);
  static constexpr RecTable t2 = REC_TABLE(R, two);
  static constexpr RecTable t3 = REC_TABLE(R, three);
  // Zero has no case, since a rule without servers has no numbered elements. Raising RULE_MAX_DEST
  // needs a further row list, table and case here.
  static constexpr RecCase cases[] = {{1, &t1}, {2, &t2}, {3, &t3}};
  static constexpr RecVariantSpec by_count = REC_VARIANT_SPEC(R, publish.f.n_ftp, 0, cases, nullptr);
  // A count outside 0 to 3 (negative included) reads as 0.
  static constexpr RecField rows[] = {
      RF_RANGE(RF_NUM(R, publish.f.n_ftp, "n_ftp", RF_REQ, 0), 0, RULE_MAX_DEST),
      RF_VARIANT(0, by_count),
  };
  static constexpr RecTable table = REC_TABLE(R, rows);
};

// ---- export rules

using E = log_eve_exp_rule;
constexpr RecEnumName kExpTypes[] = {
    {LOG_EVE_EXP_DAILY, "LOG_EVE_EXP_DAILY"},
    {LOG_EVE_EXP_WEEKLY, "LOG_EVE_EXP_WEEKLY"},
    {LOG_EVE_EXP_MONTHLY, "LOG_EVE_EXP_MONTHLY"},
};
constexpr RecEnumSpec kExpTypeSpec = REC_ENUM_SPEC(kExpTypes);
// `w` and `m` are the same bytes of the `day` union, so they sit in separate tables and the rule's
// type decides which one applies.
constexpr RecField kExpWeekly[] = {RF_NUM(E, day.w, "w", 0, 0)};
constexpr RecField kExpMonthly[] = {RF_NUM(E, day.m, "m", 0, 1)};
constexpr RecTable kExpWeeklyT = REC_TABLE(E, kExpWeekly);
constexpr RecTable kExpMonthlyT = REC_TABLE(E, kExpMonthly);
// A daily rule has no case: neither `w` nor `m` belongs to it.
constexpr RecCase kExpDayCases[] = {{LOG_EVE_EXP_WEEKLY, &kExpWeeklyT}, {LOG_EVE_EXP_MONTHLY, &kExpMonthlyT}};
constexpr RecVariantSpec kExpDay = REC_VARIANT_SPEC(E, type, 0, kExpDayCases, nullptr);

// This is the path inside the `publish` union, not the rule's own `local_path` member, which has
// no row.
constexpr RecField kExpLocal[] = {RF_TEXT(E, publish.local_path, "local_path", RF_REQ)};
constexpr RecTable kExpLocalT = REC_TABLE(E, kExpLocal);
// The method tells which member of the `publish` union is live. Using the FTP table on a rule of
// method 1 would take the first characters of its path for a server count.
constexpr RecCase kExpPublishCases[] = {{1, &kExpLocalT}, {2, &FtpRows<E>::table}};
constexpr RecVariantSpec kExpPublish = REC_VARIANT_SPEC(E, publish_method, 0, kExpPublishCases, nullptr);

// `publish_method` and `type` stand ahead of the two variants that select on them; keep that order
// when adding rows.
constexpr RecField kExpRows[] = {
    RF_TEXT(E, title, "title", RF_REQ),
    RF_NUM(E, format, "format", 0, 1),
    RF_NUM(E, hour, "hour", 0, 0),
    RF_NUM(E, minute, "minute", 0, 0),
    RF_NUM(E, data_exported, "data_exported", 0, 1),
    RF_NUM(E, publish_method, "publish_method", RF_REQ, 0),
    RF_ENUM(E, type, "type", RF_REQ, LOG_EVE_EXP_MONTHLY, kExpTypeSpec),
    RF_VARIANT(0, kExpDay),
    RF_VARIANT(0, kExpPublish),
};
constexpr RecTable kExpTable = REC_TABLE(E, kExpRows);
// Packing, reading and releasing export rules all go through this one description, so a change to
// the rows or to the link offset reaches all three.
constexpr RecDocSpec kExpDoc{.collection = "log_eve_exp_rules",
                             .item = "rule",
                             .count_name = "n_rules",
                             .count_first = false,
                             .rows = &kExpTable,
                             .link_off = REC_OFF(E, next),
                             .flags = RD_INDENTED};

// ---- report rules

using F = rpt_filter;
constexpr RecField kFilterRows[] = {
    RF_NUM(F, filter_type, "filter_type", RF_REQ, 0),
    RF_NUM(F, flags, "flags", 0, 0),
    RF_TEXT(F, filter_data, "filter_data", 0),
};
constexpr RecTable kFilterTable = REC_TABLE(F, kFilterRows);

// A count that says more items than follow fails the whole document, as
// the rule count does: a list cut short would load as success with rules,
// sub-reports or filters missing.  Missing, bad or negative counts of
// sub-reports and filters read as none.
using Sub = rpt_sub_report;
// The link offset is that of the filter, the element being chained; the head of the chain is the
// sub-report's `filters`.
constexpr RecRepeatSpec kFilters{.elem = &kFilterTable,
                                 .store = RS_LIST,
                                 .count_name = "n_filters",
                                 .count_after = true,
                                 .next_off = REC_OFF(F, next),
                                 .negative_as_zero = true};
// Tables refer to the ones nested in them by address, hence the order of definition from the
// inside out: filters, sub-reports, rules.
constexpr RecField kSubRows[] = {
    RF_NUM(Sub, key_pri, "key_pri", RF_REQ, 0),      RF_NUM(Sub, key_sec, "key_sec", 0, 0),
    RF_NUM(Sub, max_key_pri, "max_key_pri", 0, 50),  RF_NUM(Sub, flags, "flags", 0, 0),
    RF_REPEAT(Sub, filters, "filters", 0, kFilters),
};
constexpr RecTable kSubTable = REC_TABLE(Sub, kSubRows);

using P = rpt_rule;
// Same scheme one level up: sub-reports are chained by their own `next`, starting from the rule's
// `reports`.
constexpr RecRepeatSpec kReports{.elem = &kSubTable,
                                 .store = RS_LIST,
                                 .count_name = "n_reports",
                                 .count_after = true,
                                 .next_off = REC_OFF(Sub, next),
                                 .negative_as_zero = true};

// Not interchangeable with the export types: monthly is 3 here but 2 there.
constexpr RecEnumName kRptTypes[] = {
    {RPT_DAILY, "RPT_DAILY"},
    {RPT_WEEKLY, "RPT_WEEKLY"},
    {RPT_SEMIMONTHLY, "RPT_SEMIMONTHLY"},
    {RPT_MONTHLY, "RPT_MONTHLY"},
    {RPT_ESPECIFICALY, "RPT_ESPECIFICALY"},
};
constexpr RecEnumSpec kRptTypeSpec = REC_ENUM_SPEC(kRptTypes);
constexpr RecField kRptWeekly[] = {RF_NUM(P, day.w, "w", 0, 0)};
constexpr RecField kRptMonthly[] = {RF_NUM(P, day.m, "m", 0, 1)};
// The period lies in `date`, outside the `day` union, so both ends can be carried together.
constexpr RecField kRptPeriod[] = {RF_NUM(P, date.start, "start", 0, 0), RF_NUM(P, date.end, "end", 0, 0)};
constexpr RecTable kRptWeeklyT = REC_TABLE(P, kRptWeekly);
constexpr RecTable kRptMonthlyT = REC_TABLE(P, kRptMonthly);
constexpr RecTable kRptPeriodT = REC_TABLE(P, kRptPeriod);
// Semimonthly and monthly rules share the `m` table; daily rules again have no case.
constexpr RecCase kRptDayCases[] = {
    {RPT_WEEKLY, &kRptWeeklyT},
    {RPT_SEMIMONTHLY, &kRptMonthlyT},
    {RPT_MONTHLY, &kRptMonthlyT},
    {RPT_ESPECIFICALY, &kRptPeriodT},
};
constexpr RecVariantSpec kRptDay = REC_VARIANT_SPEC(P, type, 0, kRptDayCases, nullptr);

// No template is needed for mail, as only report rules have `publish.s`.
constexpr RecField kSmtpOne[] = {SMTP_ROWS(P, 0)};
constexpr RecField kSmtpTwo[] = {SMTP_ROWS(P, 0), SMTP_ROWS(P, 1)};
constexpr RecField kSmtpThree[] = {SMTP_ROWS(P, 0), SMTP_ROWS(P, 1), SMTP_ROWS(P, 2)};
constexpr RecTable kSmtpT1 = REC_TABLE(P, kSmtpOne);
constexpr RecTable kSmtpT2 = REC_TABLE(P, kSmtpTwo);
constexpr RecTable kSmtpT3 = REC_TABLE(P, kSmtpThree);
constexpr RecCase kSmtpCases[] = {{1, &kSmtpT1}, {2, &kSmtpT2}, {3, &kSmtpT3}};
constexpr RecVariantSpec kSmtpByCount = REC_VARIANT_SPEC(P, publish.s.n_smtp, 0, kSmtpCases, nullptr);
// The count is bounded as `n_ftp` is: an `n_smtp` of 5 reads as 0, which matches no case, so no
// mail entries are read.
constexpr RecField kRptSmtp[] = {
    RF_RANGE(RF_NUM(P, publish.s.n_smtp, "n_smtp", RF_REQ, 0), 0, RULE_MAX_DEST),
    RF_VARIANT(0, kSmtpByCount),
};
constexpr RecTable kRptSmtpT = REC_TABLE(P, kRptSmtp);
constexpr RecField kRptLocal[] = {RF_TEXT(P, publish.local_path, "local_path", RF_REQ)};
constexpr RecTable kRptLocalT = REC_TABLE(P, kRptLocal);
// Method 3, mail, exists for report rules only.
constexpr RecCase kRptPublishCases[] = {{1, &kRptLocalT}, {2, &FtpRows<P>::table}, {3, &kRptSmtpT}};
constexpr RecVariantSpec kRptPublish = REC_VARIANT_SPEC(P, publish_method, 0, kRptPublishCases, nullptr);

constexpr RecField kRptRows[] = {
    RF_TEXT(P, title, "title", RF_REQ),
    RF_NUM(P, format, "format", 0, 1),
    RF_NUM(P, hour, "hour", 0, 0),
    RF_NUM(P, minute, "minute", 0, 0),
    RF_NUM(P, flags, "flags", 0, 0),
    RF_NUM(P, publish_method, "publish_method", RF_REQ, 0),
    RF_ENUM(P, type, "type", RF_REQ, RPT_ESPECIFICALY, kRptTypeSpec),
    RF_VARIANT(0, kRptDay),
    RF_VARIANT(0, kRptPublish),
    RF_REPEAT(P, reports, "reports", 0, kReports),
};
constexpr RecTable kRptTable = REC_TABLE(P, kRptRows);
constexpr RecDocSpec kRptDoc{.collection = "rpt_rules",
                             .item = "rule",
                             .count_name = "n_rules",
                             .count_first = false,
                             .rows = &kRptTable,
                             .link_off = REC_OFF(P, next),
                             .flags = RD_INDENTED};

// A rule the reader would not take back whole: a type without a name, so
// that no `type` would be written and the stored list would not read again,
// or a destination count beyond the three entries.
bool dest_count_ok(int n) { return n >= 0 && n <= RULE_MAX_DEST; }

// A NULL list passes. The server count is tested only for method 2, because otherwise those bytes
// may be something else: with method 1 and a path starting "/var", `n_ftp` would show 1918989871
// on a little-endian machine and a good rule would be refused.
bool exp_list_ok(const E* r) {
  for (; r != nullptr; r = r->next) {
    // The enumeration is stored as an int and can hold values without a name, such as 7. The range
    // test equals a test for a name only while the enumerators stay contiguous.
    if (r->type < LOG_EVE_EXP_DAILY || r->type > LOG_EVE_EXP_MONTHLY) return false;
    if (r->publish_method == 2 && !dest_count_ok(r->publish.f.n_ftp)) return false;
  }
  return true;
}

// As for export rules, with the mail count tested under method 3. Sub-reports and filters are not
// looked at.
bool rpt_list_ok(const P* r) {
  for (; r != nullptr; r = r->next) {
    if (r->type < RPT_DAILY || r->type > RPT_ESPECIFICALY) return false;
    if (r->publish_method == 2 && !dest_count_ok(r->publish.f.n_ftp)) return false;
    if (r->publish_method == 3 && !dest_count_ok(r->publish.s.n_smtp)) return false;
  }
  return true;
}

}  // namespace

// The whole list is checked before packing starts, so one bad rule refuses all of them, and
// `*buffer` and `*len` then keep what they held before the call.
int empacota_log_eve_exp_rule(char** buffer, int* len, const log_eve_exp_rule* rules) {
  if (!exp_list_ok(rules)) return REC_INVALID_PARAMETER;
  return rec_pack(&kExpDoc, buffer, len, rules, 0, nullptr);
}

// The list handed back belongs to the caller, who releases it with libera_log_eve_exp_rule.
int desempacota_log_eve_exp_rule(const char* buffer, int len, log_eve_exp_rule** rules) {
  return rec_unpack_list(&kExpDoc, buffer, len, rules);
}

int empacota_rpt_rule(char** buffer, int* len, const rpt_rule* rules) {
  if (!rpt_list_ok(rules)) return REC_INVALID_PARAMETER;
  return rec_pack(&kRptDoc, buffer, len, rules, 0, nullptr);
}

int desempacota_rpt_rule(const char* buffer, int len, rpt_rule** rules) {
  return rec_unpack_list(&kRptDoc, buffer, len, rules);
}

// The description must be the one for the list's type, since it is what locates the links:
// rpt_rule lists also own chains of sub-reports and filters, which kExpDoc knows nothing of.
void libera_log_eve_exp_rule(log_eve_exp_rule* rules) { rec_release(&kExpDoc, rules, 0); }

void libera_rpt_rule(rpt_rule* rules) { rec_release(&kRptDoc, rules, 0); }
