// The POP3 and IMAP proxy context document (`/data/ctxs`): one table for
// both kinds, the IMAP items carrying two more elements.  Records handed out
// keep the raw layouts the POP3 proxy's client stores, and are released with
// libera_pop3 or libera_imap.
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/proxy_pop3.h"

extern const RecDocSpec kPop3Doc;
extern const RecDocSpec kImapDoc;

int empacota_pop3(char** text, int* len, const contexto_pop3* first);
int desempacota_pop3(const char* text, int len, contexto_pop3** head);
int empacota_imap(char** text, int* len, const contexto_imap* first);
int desempacota_imap(const char* text, int len, contexto_imap** head);
