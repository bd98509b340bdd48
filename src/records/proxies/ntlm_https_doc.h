// The web proxy's domain-join settings (`/data/global/ntlm_conf`), the
// outcome of the last join (`/data/global/ntlm_status`) and the HTTPS
// inspection settings (`/data/global`), each a document of one record.
//
// The domain account's password and the keys' pass phrases travel in clear,
// because the documents carry them so; nothing here logs them.
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/proxy_ntlm_https.h"

extern const RecDocSpec kNtlmConfDoc;
extern const RecDocSpec kNtlmStatusDoc;
extern const RecDocSpec kHttpsDoc;

// `flags` always, each of the six texts only when it is set.  No record
// gives no text and 0.
int empacota_ntlm_conf(char** text, int* len, const ntlm_conf* conf);
// A new record (released with libera_ntlm_conf); empty input gives an
// all-zero record and 0, missing elements their defaults.  Text that does
// not parse, or a `flags` that is not a number, gives its code and no
// record: a zero record would read as "NTLM off" and end the domain join.
int desempacota_ntlm_conf(const char* text, int len, ntlm_conf** conf);

int empacota_ntlm_status(char** text, int* len, const ntlm_status* status);
// As desempacota_ntlm_conf; a `flags` that does not read is refused rather
// than taken as 0, which would report a join that succeeded.
int desempacota_ntlm_status(const char* text, int len, ntlm_status** status);

// Certificates and keys as lengths with Base64, the pass phrases always
// (empty for none), the excluded-pattern entities embedded, then the CAs.
int empacota_https(char** text, int* len, const https_conf* conf);
// A new record (released with libera_https_conf), an all-zero one for empty
// input.  Lengths, buffers, pass phrases and each counted CA are required;
// a byte count beyond the data present, or a CA count beyond the CAs
// present, fails the read (a negative CA count with -4), and on any failure
// no record is handed back.
int desempacota_https(const char* text, int len, https_conf** conf);
