// The SNMP agent settings with their document, and the NTP server and time
// zone documents of the system services.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

typedef enum : int { VKSNMP_RO = 0, VKSNMP_RW = 1 } vk_snmp_access_t;
typedef enum : int { VKSNMP_NOAUTH = 0, VKSNMP_AUTH = 1, VKSNMP_PRIV = 2 } vk_snmp_snmpv3_type;
typedef enum : int { VKSNMP_MD5 = 0, VKSNMP_SHA = 1 } vk_snmp_auth_type;
typedef enum : int { VKSNMP_DES = 0, VKSNMP_AES = 1 } vk_snmp_priv_type;

constexpr int VKSNMP_MAX_USERS = 20;
constexpr size_t VKSNMP_FIELD_SIZE = 60;  // the NTP server and the time zone

// One SNMP version 3 user.
typedef struct {
  char name[64];
  vk_snmp_access_t permission;
  vk_snmp_snmpv3_type type;
  vk_snmp_auth_type auth;
  char auth_pass[32];
  vk_snmp_priv_type priv;
  char priv_pass[32];
  char subtree[128];  // the object subtree the user may see
} vk_snmp_user_t;

// Texts are Latin-1, terminated when shorter than their field.
typedef struct {
  char rocomm[64];  // read-only community, IPv4
  char rwcomm[64];  // read-write community, IPv4
  char rocomm6[64];
  char rwcomm6[64];
  char description[128];
  char contact[128];
  char name[128];
  char local[128];  // system location
  vk_snmp_user_t users[VKSNMP_MAX_USERS];
  int nusers;  // entries of `users` in use, 0 to 20
} vk_snmp_t;

// The SNMP document `/data/SNMP`.  A null record packs no document (NULL,
// 0, result 0); `nusers` outside 0 to 20 is refused with -3.  The texts are
// released with free.
int empacota_snmp(char** buffer, int* bufLen, const vk_snmp_t* snmpconf);
// Fills the caller's record: -3 for a null record or text; an empty text
// fails to parse.  A missing top-level text zeroes its field; every child of
// a `user` is required; more than 20 `user` elements fail with -2 before any
// is read.
int desempacota_snmp(const char* buffer, int buflen, vk_snmp_t* snmpconf);

// The NTP server, a 60-byte zero-filled field, as Base64 of the whole field.
// The unpacker zeroes the field for empty input or a missing element; on
// any other failure the field is unchanged.  The field read always ends with
// a zero byte, so that it can be used as a server name.
int empacota_NTP(char** buffer, int* bufLen, const char* ntpServer);
int desempacota_NTP(const char* buffer, int buflen, char ntpServer[VKSNMP_FIELD_SIZE]);

// The time zone's name; unpacked into a 60-byte field as the NTP server is.
int empacota_timezone(char** buffer, int* buflen, const char* timezone);
int desempacota_timezone(const char* buffer, int buflen, char timezone[VKSNMP_FIELD_SIZE]);
