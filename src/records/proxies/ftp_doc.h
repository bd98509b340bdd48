// The FTP proxy contexts' document: collection `contextosFTP`, one
// `contexto` per context with its command rules as plain `rule` children and
// `n_rules` after them, and `n_contexto` after the last context.
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/proxy_telnet_ftp.h"

extern const RecTable kFtpTable;
extern const RecDocSpec kFtpDoc;

// Packs the list in link order; an empty list gives no document.  A rule
// without a command text is written with an empty `command`.
int empacota_ftp(char** text, int* len, const contexto_ftp* first);
// A context without `id` or `default_act` and a rule without `command` or
// `action` are dropped and the others kept; counts above the elements
// present read those present.  Text that does not parse returns the
// parser's code (-2), so damage is never taken for an empty configuration;
// a document without `contextosFTP` holds no contexts.  The list is released
// with libera_ftp.
int desempacota_ftp(const char* text, int len, contexto_ftp** head);
