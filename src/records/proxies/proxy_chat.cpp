/*
 * Names the message texts by position: the order must match fwchatprox_messages, or a text gets
 * another message's name.
 */
#include "records/proxies/proxy_chat.h"

const char* const msg_titles[MSN_MSG_ARRAY_LEN] = {
    "timeover",        "peer_timeover", "msn_block",          "peer_msg_block",  "file_block",
    "peer_file_block", "service_block", "peer_service_block", "internal_footer", "external_footer",
    "internal_motd",   "external_motd", "overbytes",          "peer_overbytes",  "monitored_by_vekmar"};
