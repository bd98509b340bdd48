// Whether the agent an entity describes is working, for the configuration
// daemon's agent-status handler: asked of the authentication daemon for the
// authentication agents, read from the shared-memory status of the local
// daemons that serve the IDS, URL-analyser and log agents, and tried over the
// network for the antivirus and anti-spam agents.
#pragma once

#include <cstddef>

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

// The status value: a set of flags.
constexpr vku32 FWSTAT_ADDR_1 = 1;  // answered at the first address (or the daemon's own report)
constexpr vku32 FWSTAT_ADDR_2 = 2;
constexpr vku32 FWSTAT_ADDR_3 = 4;
constexpr vku32 FWSTAT_NO_ANSWER = 8;
constexpr vku32 FWSTAT_FLAG_16 = 16;      // the authentication daemon's status 3
constexpr vku32 FWSTAT_OTHER_AGENT = 32;  // not the agent the daemon serves, or no probe for the type
constexpr vku32 FWSTAT_NO_REPORT = 64;    // the antivirus agent answered but did not report the test file
constexpr vku32 FWSTAT_FLAG_128 = 128;    // the IDS, URL or log daemon's own "off" status
constexpr vku32 FWSTAT_NOT_READY = 256;   // the authentication daemon is not ready

// The status the IDS, URL-analyser and log daemons keep in their segment.
struct ids_status {
  vku16 status;
  char name[ENT_NAME_SIZE];  // the entity name of the agent the daemon serves
};
static_assert(sizeof(ids_status) == 40 && offsetof(ids_status, name) == 2);

// The daemons whose program file keys the segment (under /vekmar/bin/firewall).
constexpr const char* FWSTAT_IDS_PROGRAM = "fwsentryd";
constexpr const char* FWSTAT_URL_PROGRAM = "fwsitefilterd";
constexpr const char* FWSTAT_LOG_PROGRAM = "fweventd";

// The standard anti-malware test file the antivirus probe sends.
extern const char FWSTAT_EICAR[];
constexpr size_t FWSTAT_EICAR_LEN = 68;

// Waits of the network probes and of the authentication daemon's answer.
constexpr int FWSTAT_AV_CONNECT_SECONDS = 5;
constexpr int FWSTAT_AV_SEND_WAIT_MS = 5;
constexpr int FWSTAT_AV_OPENING_WAIT_MS = 12000;
constexpr int FWSTAT_AV_ANSWER_WAIT_MS = 60000;
constexpr int FWSTAT_SPAM_SECONDS = 6;
constexpr int FWSTAT_SPAM_SEND_WAIT_MS = 6;
constexpr int FWSTAT_AUTH_WAIT_SECONDS = 6;

// Dispatches by the entity's type: the probe's result, or -1 with status 32
// for a type without a probe.
int fwstat_get_status(const Entity* e, vku32* status);

// The authentication daemon's status of an authenticator: 0; -2 with status
// 8 when the daemon cannot be reached or does not answer in time.
int fwstat_get_status_auth(const char* name, vku32* status);
// The segment probes: 0, or -2 (status untouched) when the daemon's segment
// does not exist or cannot be read.
int fwstat_get_status_ids(const char* name, vku32* status);
int fwstat_get_status_url(const char* name, vku32* status);
int fwstat_get_status_log(const char* name, vku32* status);
// The network probes: always 0; status 8 when no address answered.
int fwstat_get_status_antivirus(const Entity* e, vku32* status);
int fwstat_get_status_spam_meter(const Entity* e, vku32* status);
