// The access-rule documents: rules by user or group (`acesso_def`) and rules
// by address (`acesso_ip_def`).  Both: collection `acessos`, one `acesso` per
// rule in list order, and `n_acesso` after the last one.
#pragma once

#include "records/engine/recfield.h"
#include "records/profiles/acesso.h"

extern const RecDocSpec kAcessoDoc;
extern const RecDocSpec kAcessoIpDoc;

// An empty list gives no document.
int empacota_acesso(char** text, int* len, const acesso_def* head);
int empacota_acesso_ip(char** text, int* len, const acesso_ip_def* head);

// The rules in document order, released with libera_acesso /
// libera_acesso_ip.  A document whose `n_acesso` is missing or not a number
// holds no rules (0 and NULL); a count above the items present fails.
int desempacota_acesso(const char* text, int len, acesso_def** head);
int desempacota_acesso_ip(const char* text, int len, acesso_ip_def** head);
