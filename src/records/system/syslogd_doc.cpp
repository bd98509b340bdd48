// The remote syslog hosts and external agent documents as tables.
#include <cstring>

#include "records/engine/recfield.h"
#include "records/system/syslogd.h"

namespace {

using C = vksyslog_conf;
// The firewall's own messages go to local0 and local1 alike; the document
// carries the one host list for both.
constexpr RecField kSyslogRows[] = {
    RF_TEXT(C, host[VKSYSLOG_LOCAL0], "remote_host", RF_REQ),
    RF_TEXT(C, host[VKSYSLOG_LOCAL1], "remote_host", RF_REQ | RF_NO_WRITE),
    RF_TEXT(C, host[VKSYSLOG_LOCAL2], "remote_host_www_proxy_messages", RF_REQ),
};
constexpr RecTable kSyslogTable = REC_TABLE(C, kSyslogRows);
// RD_KEEP_ON_EMPTY makes empty input leave the caller's hosts alone instead of clearing them, and
// RD_KEEP_PARTIAL lets the hosts already read stay when a later row fails.
constexpr RecDocSpec kSyslogDoc{
    .collection = "syslogd", .rows = &kSyslogTable, .flags = RD_INDENTED | RD_KEEP_ON_EMPTY | RD_KEEP_PARTIAL};

// The packer takes a name of any length; the reader a 37-byte field.
struct NameOut {
  char* name;
};
constexpr RecField kNameWriteRows[] = {RF_STR(NameOut, name, "agente_ex", 0)};
constexpr RecTable kNameWriteTable = REC_TABLE(NameOut, kNameWriteRows);
constexpr RecDocSpec kNameWriteDoc{.rows = &kNameWriteTable, .flags = RD_INDENTED | RD_NO_COLLECTION};

struct NameIn {
  char name[VK_AGENT_NAME_SIZE];
};
// A name of 40 characters is read as its first 36 followed by the terminator.
constexpr RecField kNameReadRows[] = {RF_TEXT(NameIn, name, "agente_ex", RF_REQ)};
constexpr RecTable kNameReadTable = REC_TABLE(NameIn, kNameReadRows);
constexpr RecDocSpec kNameReadDoc{.rows = &kNameReadTable, .flags = RD_INDENTED | RD_NO_COLLECTION};

// Rows address their values as fields of a record, so the lone number needs a struct around it.
struct Status {
  vku32 status;
};
constexpr RecField kStatusRows[] = {RF_NUM(Status, status, "agente_ex_status", RF_REQ, 0)};
constexpr RecTable kStatusTable = REC_TABLE(Status, kStatusRows);
constexpr RecDocSpec kStatusDoc{.rows = &kStatusTable, .flags = RD_INDENTED | RD_NO_COLLECTION};

}  // namespace

int empacota_syslogd(char** buffer, int* buflen, const vksyslog_conf* conf) {
  // Checked here because rec_pack_one takes a null record as nothing to pack, which would come
  // back as success.
  if (conf == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack_one(&kSyslogDoc, buffer, buflen, conf);
}

int desempacota_syslogd(const char* buffer, int buflen, vksyslog_conf* conf) {
  return rec_unpack_one(&kSyslogDoc, buffer, buflen, conf);
}

int empacota_nome_agente_ex(char** pbuf, int* plen, const char* ag_name) {
  // A null name goes on as a null record, so the result is no document rather than an element
  // built from a null pointer.
  if (ag_name == nullptr) return rec_pack_one(&kNameWriteDoc, pbuf, plen, nullptr);
  NameOut n{const_cast<char*>(ag_name)};
  return rec_pack_one(&kNameWriteDoc, pbuf, plen, &n);
}

// Reads into a local record and copies it out only on success, so a failure leaves `ag_name` as it
// was. The copy is 37 bytes whatever the name's length, so the caller's buffer must have that
// size.
int desempacota_nome_agente_ex(const char* buf, int buf_len, char ag_name[VK_AGENT_NAME_SIZE]) {
  if (ag_name == nullptr) return REC_INVALID_PARAMETER;
  NameIn n{};
  int rc = rec_unpack_one(&kNameReadDoc, buf, buf_len, &n);
  if (rc == REC_OK) std::memcpy(ag_name, n.name, sizeof n.name);
  return rc;
}

int empacota_status_ag_ex(char** pbuf, int* plen, vku32 status) {
  Status s{status};
  return rec_pack_one(&kStatusDoc, pbuf, plen, &s);
}

int desempacota_status_ag_ex(const char* buf, int buf_len, vku32* status) {
  if (status == nullptr) return REC_INVALID_PARAMETER;
  Status s{};
  int rc = rec_unpack_one(&kStatusDoc, buf, buf_len, &s);
  // A failed read leaves the caller's number as it was.
  if (rc == REC_OK) *status = s.status;
  return rc;
}
