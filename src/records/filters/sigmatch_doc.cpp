// The signature updater's status documents and the Snort variable rows as
// tables.
#include "records/filters/sigmatch_doc.h"

namespace {

constexpr RecField kVarRows[] = {
    RF_STR(fwsigmatch_var, name, "name", RF_REQ),
    RF_STR(fwsigmatch_var, value, "value", RF_REQ),
    RF_NUM(fwsigmatch_var, read_only, "read_only", 0, 0),
};
constexpr RecTable kVarTable = REC_TABLE(fwsigmatch_var, kVarRows);

constexpr RecField kDownRows[] = {
    RF_NUM(download_update_status, down_prog, "down_prog", RF_REQ, 0),
    RF_NUM(download_update_status, down_status, "down_status", RF_REQ, 0),
};
constexpr RecTable kDownTable = REC_TABLE(download_update_status, kDownRows);
const RecDocSpec kDownDoc{.collection = "snort_down_status", .rows = &kDownTable, .flags = RD_NUL_IS_TEXT};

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

constexpr vki64 kEveryDay = 127;
constexpr RecField kConfRows[] = {
    RF_NUM(clfwbpf_download_conf, week_flags, "week_flags", 0, kEveryDay),
    RF_NUM(clfwbpf_download_conf, hour, "hour", 0, 1),
    RF_NUM(clfwbpf_download_conf, minute, "minute", 0, 1),
};
constexpr RecTable kConfTable = REC_TABLE(clfwbpf_download_conf, kConfRows);
const RecDocSpec kConfDoc{.collection = "bpf_download_conf", .rows = &kConfTable, .flags = RD_NUL_IS_TEXT};

// These packers need their record; these readers need a text.
int pack(const RecDocSpec* spec, char** text, int* len, const void* rec) {
  if (text != nullptr) *text = nullptr;
  if (len != nullptr) *len = 0;
  if (rec == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack_one(spec, text, len, rec);
}

int unpack(const RecDocSpec* spec, const char* text, int len, void* rec) {
  if (text == nullptr || len <= 0 || rec == nullptr) return REC_INVALID_PARAMETER;
  return rec_unpack_one(spec, text, len, rec);
}

}  // namespace

const RecDocSpec kSnortVarsDoc{.collection = "variables",
                               .item = "variable",
                               .rows = &kVarTable,
                               .link_off = offsetof(fwsigmatch_var, next),
                               .flags = RD_NO_COUNT};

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
