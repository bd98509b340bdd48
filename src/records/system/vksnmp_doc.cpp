// The SNMP agent settings, NTP server and time zone documents as tables.
#include <cstring>

#include "records/engine/recfield.h"
#include "records/system/vksnmp.h"

namespace {

using U = vk_snmp_user_t;
constexpr RecField kUserRows[] = {
    RF_TEXT(U, name, "name", RF_REQ),          RF_NUM(U, permission, "permission", RF_REQ, 0),
    RF_NUM(U, type, "type", RF_REQ, 0),        RF_NUM(U, auth, "auth", RF_REQ, 0),
    RF_TEXT(U, auth_pass, "authpass", RF_REQ), RF_NUM(U, priv, "priv", RF_REQ, 0),
    RF_TEXT(U, priv_pass, "privpass", RF_REQ), RF_TEXT(U, subtree, "subtree", RF_REQ),
};
constexpr RecTable kUserTable = REC_TABLE(U, kUserRows);

using S = vk_snmp_t;
// The record has room for 20 users: a document with more is refused before
// any is read, rather than cut, so that an administrator's change is never
// stored with users silently missing.
constexpr RecRepeatSpec kUsers{.elem = &kUserTable,
                               .store = RS_FIXED,
                               .max = VKSNMP_MAX_USERS,
                               .count_off = REC_OFF(S, nusers),
                               .over_max_fails = true,
                               .count_present = true};
// A missing text zeroes its field; one present but unreadable fails.
constexpr RecField kSnmpRows[] = {
    RF_TEXT(S, rocomm, "read", RF_BAD_FAILS),
    RF_TEXT(S, rwcomm, "write", RF_BAD_FAILS),
    RF_TEXT(S, rocomm6, "read6", RF_BAD_FAILS),
    RF_TEXT(S, rwcomm6, "write6", RF_BAD_FAILS),
    RF_TEXT(S, description, "description", RF_BAD_FAILS),
    RF_TEXT(S, contact, "contact", RF_BAD_FAILS),
    RF_TEXT(S, name, "name", RF_BAD_FAILS),
    RF_TEXT(S, local, "local", RF_BAD_FAILS),
    RF_REPEAT(S, users, "user", 0, kUsers),
};
constexpr RecTable kSnmpTable = REC_TABLE(S, kSnmpRows);
constexpr RecDocSpec kSnmpDoc{
    .collection = "SNMP", .rows = &kSnmpTable, .flags = RD_INDENTED | RD_NO_EMPTY_INPUT | RD_KEEP_PARTIAL};

struct Field60 {
  char bytes[VKSNMP_FIELD_SIZE];
};
// Empty input and a missing element zero the field; any other failure
// leaves the caller's field as it was.
constexpr vku32 kFieldFlags = RD_INDENTED | RD_NO_COLLECTION | RD_NUL_IS_TEXT | RD_KEEP_GIVEN;

constexpr RecField kNtpRows[] = {RF_BLOCK(Field60, bytes, "NTP", RF_BAD_FAILS, 0)};
constexpr RecTable kNtpTable = REC_TABLE(Field60, kNtpRows);
constexpr RecDocSpec kNtpDoc{.rows = &kNtpTable, .flags = kFieldFlags};

constexpr RecField kTzReadRows[] = {RF_TEXT(Field60, bytes, "timezone", RF_BAD_FAILS)};
constexpr RecTable kTzReadTable = REC_TABLE(Field60, kTzReadRows);
constexpr RecDocSpec kTzReadDoc{.rows = &kTzReadTable, .flags = kFieldFlags};

// The packer takes a zone name of any length.
struct ZoneName {
  char* name;
};
constexpr RecField kTzWriteRows[] = {RF_STR(ZoneName, name, "timezone", 0)};
constexpr RecTable kTzWriteTable = REC_TABLE(ZoneName, kTzWriteRows);
constexpr RecDocSpec kTzWriteDoc{.rows = &kTzWriteTable, .flags = RD_INDENTED | RD_NO_COLLECTION};

int unpack_field(const RecDocSpec* doc, const char* buffer, int buflen, char* field) {
  if (field == nullptr) return REC_INVALID_PARAMETER;
  Field60 f;
  std::memcpy(f.bytes, field, sizeof f.bytes);
  int rc = rec_unpack_one(doc, buffer, buflen, &f);
  // Used as a name: it always ends within the field.
  f.bytes[sizeof f.bytes - 1] = '\0';
  if (rc == REC_OK) std::memcpy(field, f.bytes, sizeof f.bytes);
  return rc;
}

}  // namespace

int empacota_snmp(char** buffer, int* bufLen, const vk_snmp_t* snmpconf) {
  if (snmpconf != nullptr && (snmpconf->nusers < 0 || snmpconf->nusers > VKSNMP_MAX_USERS))
    return REC_INVALID_PARAMETER;
  return rec_pack_one(&kSnmpDoc, buffer, bufLen, snmpconf);
}

int desempacota_snmp(const char* buffer, int buflen, vk_snmp_t* snmpconf) {
  return rec_unpack_one(&kSnmpDoc, buffer, buflen, snmpconf);
}

int empacota_NTP(char** buffer, int* bufLen, const char* ntpServer) {
  return rec_pack_one(&kNtpDoc, buffer, bufLen, ntpServer);
}

int desempacota_NTP(const char* buffer, int buflen, char ntpServer[VKSNMP_FIELD_SIZE]) {
  return unpack_field(&kNtpDoc, buffer, buflen, ntpServer);
}

int empacota_timezone(char** buffer, int* buflen, const char* timezone) {
  if (timezone == nullptr) return rec_pack_one(&kTzWriteDoc, buffer, buflen, nullptr);
  ZoneName z{const_cast<char*>(timezone)};
  return rec_pack_one(&kTzWriteDoc, buffer, buflen, &z);
}

int desempacota_timezone(const char* buffer, int buflen, char timezone[VKSNMP_FIELD_SIZE]) {
  return unpack_field(&kTzReadDoc, buffer, buflen, timezone);
}
