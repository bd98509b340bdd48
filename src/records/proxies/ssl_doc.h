// The SSL proxy's contexts (`/data/ssl_ctxs`: one `ssl` per context in list
// order, `n_ctx` after them) and its applet portal (`/data/ssl_applet`, one
// record).  Certificates and keys travel as Base64 with their lengths, the
// pass phrases in clear, because the documents carry them so.
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/proxy_ssl.h"

extern const RecDocSpec kSslDoc;
extern const RecDocSpec kSslAppletDoc;

// An empty list still gives a document, with `n_ctx` 0.
int empacota_ssl(char** text, int* len, const contexto_ssl* first);
// A new list in document order, released with libera_ssl.  Every element is
// required (a buffer only when its length is not 0); a length beyond the
// data present is unreadable.  On failure no list is handed back.
int desempacota_ssl(const char* text, int len, contexto_ssl** head);

// No record gives no text and 0.
int empacota_ssl_applet(char** text, int* len, const ssl_applet_conf* conf);
// Zeroes `conf`, then fills it: missing elements take their defaults (port
// 443, timeouts 15 and 180, the domain field on); a buffer that does not
// read leaves no buffer and length 0; the pass phrase and instructions are
// an allocated empty text when missing and none when present but empty.
// Fails only for text that does not parse (or no memory), leaving `conf`
// zero.  The record's parts are released with libera_ssl_applet.
int desempacota_ssl_applet(const char* text, int len, ssl_applet_conf* conf);
