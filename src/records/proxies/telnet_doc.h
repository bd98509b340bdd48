// The Telnet proxy contexts' document (collection `contextosTelnet`, one
// `contexto` per context, `n_contexto` after the last) with each context's
// access list embedded as a document of its own (`acessosTelnet`).
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/proxy_telnet_ftp.h"

extern const RecDocSpec kTelnetDoc;
extern const RecDocSpec kTelnetAccessDoc;

// Packs the list in link order; an empty list still gives a document whose
// count is 0.
int empacota_telnet(char** text, int* len, const contexto_telnet* first);
// Reads leniently: a context whose id or name is missing, or whose access
// list does not read, is dropped and the others are kept.  A document
// without any `contexto` holds no contexts; a count above the contexts
// present reads those present.  The list is released with libera_telnet.
int desempacota_telnet(const char* text, int len, contexto_telnet** head);

// The access-list document (no collection: `n_acessos` first, then one
// `acesso` per entry); `count` is not written, the entries are counted.
int empacota_acesso_telnet(char** text, int* len, const acesso_telnet* first, int count);
// Every entry needs all four elements.  A text that does not parse is
// reported on standard output with the parser's message.
int desempacota_acesso_telnet(const char* text, int len, acesso_telnet** head, vku16* count);
