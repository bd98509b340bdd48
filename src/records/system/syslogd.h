// The remote syslog hosts document, and the name and status documents of an
// external agent.
#pragma once

#include "runtime/sys/vksyslog.h"
#include "runtime/types/vktypes.h"

constexpr size_t VK_AGENT_NAME_SIZE = 37;  // an entity name and its terminator

// Packs the hosts of local0 (`remote_host`) and local2
// (`remote_host_www_proxy_messages`).  -3 for a null output pointer or a
// null `conf`.  The text is released with free.
int empacota_syslogd(char** buffer, int* buflen, const vksyslog_conf* conf);
// Empty input gives 0 with `conf` untouched.  Otherwise, once the document
// parses, the whole table is cleared; `remote_host` (required) goes to the
// slots of local0 and local1, `remote_host_www_proxy_messages` (required) to
// local2.  When the second is missing the first two slots stay filled and
// its code (-5) is returned.
int desempacota_syslogd(const char* buffer, int buflen, vksyslog_conf* conf);

// The agent's entity name, `agente_ex`; read back cut to 36 characters.
int empacota_nome_agente_ex(char** pbuf, int* plen, const char* ag_name);
int desempacota_nome_agente_ex(const char* buf, int buf_len, char ag_name[VK_AGENT_NAME_SIZE]);

// The agent's status number, `agente_ex_status`.
int empacota_status_ag_ex(char** pbuf, int* plen, vku32 status);
int desempacota_status_ag_ex(const char* buf, int buf_len, vku32* status);
