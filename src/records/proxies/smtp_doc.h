// The SMTP proxy context document (`/data/smtps`) and the documents of its
// parts: an RBL slot, the relay domains, and the content, reverse-DNS and
// attachment rules, each rooted at `data` without a collection element.  The
// attachment document is shared with the POP3 and IMAP contexts.  Results
// are the XML toolkit's codes; records handed out are released with
// libera_smtp (or the list's own release).
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/proxy_smtp.h"

// The context document (its table releases a list: libera_smtp), and the
// attachment-rule document, for the POP3 and IMAP contexts.
extern const RecDocSpec kSmtpDoc;
extern const RecDocSpec kAttachDoc;

int empacota_smtp(char** text, int* len, const contexto_smtp* first);
int desempacota_smtp(const char* text, int len, contexto_smtp** head);

// One RBL slot.  The reader fills the caller's slot (left untouched on
// empty text).
int empacota_smtp_rbl(char** text, int* len, const user_rbl_def* slot);
int desempacota_smtp_rbl(const char* text, int len, user_rbl_def* slot);

// The relay names: `relay_size` bytes of names, each ended by its NUL, and
// an empty name last.  The reader never fills the buffer's last byte.
int empacota_smtp_relay(char** text, int* len, const char* relay, vku16 relay_size);
int desempacota_smtp_relay(const char* text, int len, char** relay, vku16* relay_size);

// The rule documents write the first `count` rules of the list (fewer when
// the list is shorter) and that number.
int empacota_smtp_rules(char** text, int* len, const regra_smtp* first, vku16 count);
int desempacota_smtp_rules(const char* text, int len, regra_smtp** head, vku16* count);
int empacota_smtp_dns(char** text, int* len, const regra_rev_dns* first, vku16 count);
int desempacota_smtp_dns(const char* text, int len, regra_rev_dns** head, vku16* count);
int empacota_attach(char** text, int* len, const regra_attach* first, vku16 count);
int desempacota_attach(const char* text, int len, regra_attach** head, vku16* count);
