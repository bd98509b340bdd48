// Documents of the instant-messaging proxy: the messenger part of an access
// profile (`msn_profile`), its rules, users, services, message texts,
// process settings, access list and antivirus settings.  Unlike most
// documents, the readers parse a text whose first byte is NUL (and fail with
// -2), and the list, array and settings packers always give a document.
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/proxy_chat.h"

// Tables for the documents that embed the profile part and for the release
// functions.
extern const RecTable kMsnProfTable;
extern const RecDocSpec kMsnProfDoc;
extern const RecDocSpec kMsnRuleDoc;
extern const RecDocSpec kMsnAccessDoc;
// The 15 message texts, as a record of 15 owned 900-byte texts.
extern const RecTable kMsnMsgTable;

// A missing profile gives no document.  The reader leaves the caller's
// profile as it was for empty input; otherwise it fills it, `rules` newly
// allocated (released with libera_msn_prof).
int empacota_msn_prof(char** text, int* len, const fwchatprox_prof* prof);
int desempacota_msn_prof(const char* text, int len, fwchatprox_prof* prof);

// Rules in list order, with the last serial number.  The reader puts each
// rule at the head of the list, so the list holds them in the reverse of
// the document's order; `last_serial` is left alone for empty input.
int empacota_msn_rule(char** text, int* len, const fwchatprox_rule* first, vki32 last_serial);
int desempacota_msn_rule(const char* text, int len, fwchatprox_rule** list, vki32* last_serial);

// Arrays released with rec_free.
int empacota_msn_user(char** text, int* len, const fwchatprox_user* users, int count);
int desempacota_msn_user(const char* text, int len, fwchatprox_user** users, int* count);
int empacota_msn_service(char** text, int* len, const fwchatprox_service* services, int count);
int desempacota_msn_service(const char* text, int len, fwchatprox_service** services, int* count);

// Every text present is written; the reader gives all 15 texts, 900 bytes
// each (released with libera_msn_msgs), an absent one empty.
int empacota_msn_messages(char** text, int* len, char* const* msgs);
int desempacota_msn_messages(const char* text, int len, char*** msgs);

// A missing record gives the collection alone, which reads back as the
// defaults.  The readers give a new record (rec_free), none for empty input.
int empacota_msn_config(char** text, int* len, const fwchatprox_config* conf);
int desempacota_msn_config(const char* text, int len, fwchatprox_config** conf);
int empacota_av_msn_config(char** text, int* len, const fwchatproxd_av_conf* conf);
int desempacota_av_msn_config(const char* text, int len, fwchatproxd_av_conf** conf);

// The access list in list order; the reader keeps document order
// (released with libera_msn_accesses).
int empacota_msn_access(char** text, int* len, const fwchatprox_access* first);
int desempacota_msn_access(const char* text, int len, fwchatprox_access** list);
