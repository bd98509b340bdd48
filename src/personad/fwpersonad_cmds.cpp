/*
 * Turns a public-key request into one reply: command check, choice of source address, then the
 * send.
 */
#include "personad/fwpersonad_cmds.h"

int req_pub_command(const FwpReplyPath& path, const fwpersonad_request& rq, const sockaddr_in& from, vku32 arrived_on,
                    const fwpersonad_cert& cert) {
  if (rq.cmd != FWP_CMD_REQ_PUB) return -1;
  const vku32 src = fwpersonad_reply_source(rq.hdr.ip_dst, arrived_on);
  // The reply goes out under the version number the request carried.
  return envia_resposta(path, rq.hdr.versao, FWP_RESP_PUB, &from, src, &cert, sizeof cert);
}
