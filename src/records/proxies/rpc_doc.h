// The documents of the RPC portmapper contexts (`/data/pmaps`), the SOCKS
// proxy settings (`/data/socks_reg`) and the DCE-RPC contexts
// (`/data/dce_rpc_ctxs`).
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/proxy_rpc.h"

extern const RecDocSpec kPmapDoc;
extern const RecDocSpec kSocksDoc;
extern const RecDocSpec kDceRpcDoc;

// Portmapper contexts: one `pmap` per context and no count element; each
// context's rules stand under `rules` with `n_rule` after it (0 when there
// are none).  The reader counts the `pmap` elements (none: -5), and any
// failure releases everything.  Released with libera_pmap.
int empacota_pmap(char** text, int* len, const fwrpcmap_ctx* first);
int desempacota_pmap(const char* text, int len, fwrpcmap_ctx** head);

// The SOCKS settings as one record; a missing record gives no document.  The
// reader fills the caller's record (600, 2206 and 0 for missing elements)
// and leaves it untouched on empty input and on any failure.
int empacota_socks(char** text, int* len, const socks_reg* reg);
int desempacota_socks(const char* text, int len, socks_reg* reg);

// DCE-RPC contexts: one `ctx` per context with its rules as plain `rule`
// children, UUIDs in their lower-case text form.  A missing `n_ctxs` means
// no contexts; counts above the elements present read those present.  A
// UUID text that does not scan fails with 1 (kRecBadUuid), any other
// failure with the toolkit's code, and releases everything.  Released with
// libera_dce_rpc_ctx.
int empacota_dce_rpc_ctx(char** text, int* len, const clfwdce_ctx* first);
int desempacota_dce_rpc_ctx(const char* text, int len, clfwdce_ctx** head);
