// Handlers of the request table that the main loop answers at once.
#pragma once

#include <netinet/in.h>

#include "personad/fwpersonad_envia.h"
#include "personad/fwpersonad_udp.h"

// Public-key request: the 272-byte public-key record as reply type 2, to the
// sender, from the reply source chosen for the request's header and the
// address it arrived on.  `rq` has been read by fwpersonad_read_request (its
// digest matched).  envia_resposta's result, or -1 for a request of another
// type (nothing sent).
int req_pub_command(const FwpReplyPath& path, const fwpersonad_request& rq, const sockaddr_in& from, vku32 arrived_on,
                    const fwpersonad_cert& cert);
