// The access profile's client-security check on login: whether a
// workstation's reported security state lets it log in under the profile,
// and, when it does not, the refusal fields of the session reply.
//
// Runs on the request workers with the profile list's read lock held by the
// caller.  At most one event results; it is handed back in `ev` for the
// caller to raise.
#pragma once

#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_req_threads.h"
#include "personad/fwpersonad_udp.h"
#include "records/profiles/acl.h"
#include "runtime/crypto/fwbfish.h"

// Values of the reply's `reason`.
enum { FWP_REASON_NONE = 0, FWP_REASON_DEFAULT = 1, FWP_REASON_RULE = 2 };

// 0 accepted; -1 an old client the profile refuses; -2 the security
// information could not be read; -3 refused by the rules or the default
// action; -4 the rules could not be applied.  `key` is the request's
// Blowfish key (its `chave`).  The refusal fields of `resp` are set only by
// a refusal; `ev` is cleared on entry.  An old client's refusal (-1) hands
// back no event: the caller raises its own, which names the old client.
int valida_acl_version(fwpersonad_req_sess* req, const acl_def* prof, const BLOWFISH_KEY* key, fwpersonad_resp_v2* resp,
                       FwpEvento* ev);

// Reads the security information and applies the rules: 0, -1 unreadable,
// -2 refused, -3 could not apply.
int valida_acl_version2(fwpersonad_req_sess* req, const acl_def* prof, const BLOWFISH_KEY* key,
                        fwpersonad_resp_v2* resp, FwpEvento* ev);

// Decrypts the request's security information in place (Blowfish-CBC,
// all-zero IV) and reads it; a count above 50 reads 50 items.  0, or -1
// (out cleared) for a request that carries none.
int popula_security_info(fwpersonad_req_sess* req, fwpersonad_sec_info* out, const BLOWFISH_KEY* key);

// Applies the profile's rules to `info` from the request at `src`: 0
// accepted, -2 refused (refusal fields set), -1 the matcher failed.
int aplica_acl_version2(const sockaddr_in& src, const acl_def* prof, const fwpersonad_sec_info* info,
                        fwpersonad_resp_v2* resp, FwpEvento* ev);
