// The signature-IDS configuration documents, the signature updater's
// status documents and the Snort variable rows as tables.
#include "records/filters/sigmatch_doc.h"

namespace {

// These rows serve the two configuration documents and kSnortVarsDoc alike, so a field added here
// is read, written and released in all three.
constexpr RecField kVarRows[] = {
    RF_STR(fwsigmatch_var, name, "name", RF_REQ),
    RF_STR(fwsigmatch_var, value, "value", RF_REQ),
    RF_NUM(fwsigmatch_var, read_only, "read_only", 0, 0),
};
constexpr RecTable kVarTable = REC_TABLE(fwsigmatch_var, kVarRows);

// The number of variables is checked against the `variable` elements
// before any node is made, so a large `num_vars` walks nothing.
constexpr RecRepeatSpec kVarList{.elem = &kVarTable,
                                 .store = RS_LIST,
                                 .next_off = offsetof(fwsigmatch_var, next),
                                 .short_rc = SIGMATCH_BAD_VARS,
                                 .negative_as_zero = true,
                                 .count_attr = "num_vars",
                                 .bad_rc = SIGMATCH_BAD_VARS};

// Rows find their fields by offset, so their order is free to differ from the struct's:
// `last_update` comes last here but second in the record.
constexpr RecField kConfRowsEngine[] = {
    RF_REPEAT(fwsigmatch_conf, vars, "variables/variable", RF_REQ, kVarList),
    RF_NUM(fwsigmatch_conf, n_dpi_filters, "n_dpi_filters", 0, 0),
    RF_NUM(fwsigmatch_conf, n_ids_filters, "n_ids_filters", 0, 0),
    RF_NUM(fwsigmatch_conf, last_update, "last_update", 0, 0),
};
constexpr RecTable kConfEngineTable = REC_TABLE(fwsigmatch_conf, kConfRowsEngine);
const RecDocSpec kConfEngineDoc{.rows = &kConfEngineTable, .flags = RD_NO_COLLECTION | RD_NUL_IS_TEXT};

// An array of plain bytes has no fields for a row to name, so each entry of `days` is treated as a
// one-byte record of this type.
struct Day {
  vki8 v;
};
constexpr RecField kDayRows[] = {RF_NUM(Day, v, "", RF_REQ, 0)};
constexpr RecTable kDayTable = REC_TABLE(Day, kDayRows);
// The minimum equals the maximum, so with automatic update on, a text with 30 `day` elements is
// refused rather than padded. Writing covers every slot, zero entries included.
constexpr RecRepeatSpec kDays{
    .elem = &kDayTable, .store = RS_FIXED, .max = FWSIGMATCH_N_DAYS, .all_slots = true, .min = FWSIGMATCH_N_DAYS};

// The switch travels as a word instead of a number. The truth wrapper on its row folds any
// non-zero value to 1 first, so a switch of 5 is written as "true" and reads back as 1.
constexpr RecEnumName kAutoNames[] = {{0, "false"}, {1, "true"}};
constexpr RecEnumSpec kAuto = REC_ENUM_SPEC(kAutoNames);

// The schedule rows apply only while automatic update is on: off, nothing
// of the schedule is written, and the reader leaves the caller's.
#define SCHEDULE(row) RF_WHEN(fwsigmatch_user_conf, auto_update_enabled, row)
// The switch row stands ahead of the schedule rows that test the field it fills; keep it there
// when adding rows.
constexpr RecField kUserConfRows[] = {
    RF_REPEAT(fwsigmatch_user_conf, vars, "variables/variable", RF_REQ, kVarList),
    RF_TRUTH(RF_ENUM(fwsigmatch_user_conf, auto_update_enabled, "rulesbase/update/@auto", RF_REQ, 0, kAuto)),
    SCHEDULE(RF_NUM(fwsigmatch_user_conf, period, "rulesbase/update/period", RF_REQ, 0)),
    SCHEDULE(RF_NUM(fwsigmatch_user_conf, update_hour, "rulesbase/update/hour", RF_REQ, 0)),
    SCHEDULE(RF_NUM(fwsigmatch_user_conf, update_minute, "rulesbase/update/minute", RF_REQ, 0)),
    SCHEDULE(RF_REPEAT(fwsigmatch_user_conf, days, "rulesbase/update/days/day", RF_REQ, kDays)),
};
#undef SCHEDULE
constexpr RecTable kUserConfTable = REC_TABLE(fwsigmatch_user_conf, kUserConfRows);
// Unlike kConfEngineDoc, this one carries the keep-given flag: the caller's schedule has to
// survive both a failed read and a text with automatic update off, so the record cannot simply be
// zeroed first.
const RecDocSpec kUserConfDoc{.rows = &kUserConfTable, .flags = RD_NO_COLLECTION | RD_NUL_IS_TEXT | RD_KEEP_GIVEN};

// Both rows are required, because a progress without its status, or the reverse, would read as a
// plausible 0.
constexpr RecField kDownRows[] = {
    RF_NUM(download_update_status, down_prog, "down_prog", RF_REQ, 0),
    RF_NUM(download_update_status, down_status, "down_status", RF_REQ, 0),
};
constexpr RecTable kDownTable = REC_TABLE(download_update_status, kDownRows);
const RecDocSpec kDownDoc{.collection = "snort_down_status", .rows = &kDownTable, .flags = RD_NUL_IS_TEXT};

// Nothing is required here, so a text that lacks a number gives 0 for it, the same value as a
// number that was written as 0. Callers cannot tell the two apart.
constexpr RecField kStatusRows[] = {
    RF_NUM(clfwbpf_download_status, last_ids_update, "last_ids_update", 0, 0),
    RF_NUM(clfwbpf_download_status, last_app_flts_update, "last_app_flts_update", 0, 0),
    RF_NUM(clfwbpf_download_status, last_failed_donwload, "last_failed_donwload", 0, 0),
    RF_NUM(clfwbpf_download_status, ids_update_ver, "ids_update_ver", 0, 0),
    RF_NUM(clfwbpf_download_status, app_flts_update_ver, "app_flts_update_ver", 0, 0),
    RF_TEXT(clfwbpf_download_status, last_error_reason, "last_error_reason", 0),
};
constexpr RecTable kStatusTable = REC_TABLE(clfwbpf_download_status, kStatusRows);
const RecDocSpec kStatusDoc{.collection = "bpf_download_status", .rows = &kStatusTable, .flags = RD_NUL_IS_TEXT};

// 127 is 1+2+4+8+16+32+64, the seven low bits set, one for each day of the week.
constexpr vki64 kEveryDay = 127;
// Each default applies on its own: a text holding only `week_flags` 3 reads as 3, hour 1 and
// minute 1.
constexpr RecField kConfRows[] = {
    RF_NUM(clfwbpf_download_conf, week_flags, "week_flags", 0, kEveryDay),
    RF_NUM(clfwbpf_download_conf, hour, "hour", 0, 1),
    RF_NUM(clfwbpf_download_conf, minute, "minute", 0, 1),
};
constexpr RecTable kConfTable = REC_TABLE(clfwbpf_download_conf, kConfRows);
const RecDocSpec kConfDoc{.collection = "bpf_download_conf", .rows = &kConfTable, .flags = RD_NUL_IS_TEXT};

// These packers need their record; these readers need a text.  The
// configuration documents give their own code for either missing.
int pack(const RecDocSpec* spec, char** text, int* len, const void* rec, int no_rec = REC_INVALID_PARAMETER) {
  // Each output is cleared before the check that both are present, so a call refused for one
  // missing pointer still leaves the other output empty and not stale.
  if (text != nullptr) *text = nullptr;
  if (len != nullptr) *len = 0;
  // Missing outputs are tested before the record, so a call lacking both gives
  // REC_INVALID_PARAMETER even for the configuration documents, whose own code covers only the
  // missing record.
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  if (rec == nullptr) return no_rec;
  return rec_pack_one(spec, text, len, rec);
}

int unpack(const RecDocSpec* spec, const char* text, int len, void* rec, int no_text = REC_INVALID_PARAMETER) {
  // The same precedence holds for reading: a missing record wins over a missing text. A negative
  // length counts as no text.
  if (rec == nullptr) return REC_INVALID_PARAMETER;
  if (text == nullptr || len <= 0) return no_text;
  return rec_unpack_one(spec, text, len, rec);
}

}  // namespace

// This spec is visible outside the unit because free_snort_conf_vars releases lists through it.
// `link_off` tells the toolkit where each node keeps its successor; it must follow the `next`
// field.
const RecDocSpec kSnortVarsDoc{.collection = "variables",
                               .item = "variable",
                               .rows = &kVarTable,
                               .link_off = offsetof(fwsigmatch_var, next),
                               .flags = RD_NO_COUNT};

// The status and schedule wrappers leave the last argument of pack and unpack at its default, so a
// missing record or text gives REC_INVALID_PARAMETER.
int empacota_snort_download_status(char** text, int* len, const download_update_status* st) {
  return pack(&kDownDoc, text, len, st);
}
int desempacota_snort_download_status(const char* text, int len, download_update_status* st) {
  return unpack(&kDownDoc, text, len, st);
}

int empacota_bpf_download_status(char** text, int* len, const clfwbpf_download_status* st) {
  return pack(&kStatusDoc, text, len, st);
}
int desempacota_bpf_download_status(const char* text, int len, clfwbpf_download_status* st) {
  return unpack(&kStatusDoc, text, len, st);
}

int empacota_bpf_download_conf(char** text, int* len, const clfwbpf_download_conf* conf) {
  return pack(&kConfDoc, text, len, conf);
}
int desempacota_bpf_download_conf(const char* text, int len, clfwbpf_download_conf* conf) {
  return unpack(&kConfDoc, text, len, conf);
}

// The configuration wrappers pass SIGMATCH_NO_RECORD instead, letting callers tell an absent
// configuration from a wrong call.
int empacota_snort_conf(char** text, int* len, const fwsigmatch_conf* conf) {
  return pack(&kConfEngineDoc, text, len, conf, SIGMATCH_NO_RECORD);
}
int desempacota_snort_conf(const char* text, int len, fwsigmatch_conf* conf) {
  return unpack(&kConfEngineDoc, text, len, conf, SIGMATCH_NO_RECORD);
}

int empacota_snort_user_conf(char** text, int* len, const fwsigmatch_user_conf* conf) {
  return pack(&kUserConfDoc, text, len, conf, SIGMATCH_NO_RECORD);
}
// Fill in the schedule fields before calling: when the text has automatic update off, the call
// succeeds and they come back exactly as passed in, uninitialised values included.
int desempacota_snort_user_conf(const char* text, int len, fwsigmatch_user_conf* conf) {
  return unpack(&kUserConfDoc, text, len, conf, SIGMATCH_NO_RECORD);
}
