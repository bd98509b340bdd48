// The SSL proxy's contexts and applet portal as tables.
#include "records/proxies/ssl_doc.h"

#include <cstddef>

namespace {

// A length element is written by a row of its own and read by its buffer's
// row, which stores it only with the bytes.  A negative length is beyond
// any data, as its unsigned value would be.
constexpr RecBytesSpec kCtxCert{
    .len_name = "cert_len", .len_off = offsetof(contexto_ssl, cert_len), .len_kind = RK_U32, .negative_fails = true};
// A key_len of -1 would become 4294967295 in the unsigned member, so negative_fails rejects it as
// a length no data can satisfy.
constexpr RecBytesSpec kCtxKey{
    .len_name = "key_len", .len_off = offsetof(contexto_ssl, key_len), .len_kind = RK_U32, .negative_fails = true};

// Both length rows are RF_NO_READ so that cert_len and key_len change only together with their
// buffers; reading them as plain numbers too could leave a length beside a null pointer. The
// remaining rows are RF_REQ, so a single missing timeout fails the whole list and not just its
// context.
constexpr RecField kSslRows[] = {
    RF_NUM(contexto_ssl, id, "id", RF_REQ, 0),
    RF_NUM(contexto_ssl, port, "port", RF_REQ, 0),
    RF_NUM(contexto_ssl, cert_len, "cert_len", RF_NO_READ, 0),
    RF_BYTES(contexto_ssl, cert_buf, "cert_buf", RF_REQ, kCtxCert),
    RF_NUM(contexto_ssl, key_len, "key_len", RF_NO_READ, 0),
    RF_BYTES(contexto_ssl, key_buf, "key_buf", RF_REQ, kCtxKey),
    RF_STR(contexto_ssl, key_pass, "key_pass", RF_REQ),
    RF_NUM(contexto_ssl, conn_tout, "conn_tout", RF_REQ, 0),
    RF_NUM(contexto_ssl, srv_tout, "srv_tout", RF_REQ, 0),
    RF_NUM(contexto_ssl, neg_tout, "neg_tout", RF_REQ, 0),
    RF_NUM(contexto_ssl, log_tout, "log_tout", RF_REQ, 0),
    RF_NUM(contexto_ssl, flags, "flags", RF_REQ, 0),
};
constexpr RecTable kSslTable = REC_TABLE(contexto_ssl, kSslRows);

// The portal's defaults: HTTPS port, a short handshake, a long connection.
constexpr vki64 kAppletPort = 443;
// These two apply only when the element is missing. A neg_tout or conn_tout that is present as 0
// is a value of its own and does not stand for the default.
constexpr vki64 kAppletNegTimeout = 15;
constexpr vki64 kAppletConnTimeout = 180;

// The portal's buffers are never required: one that does not read is no
// buffer, with length 0.
constexpr RecBytesSpec kAppletCert = REC_BYTES_SPEC(ssl_applet_conf, cert_len, "cert_len");
constexpr RecBytesSpec kAppletKey = REC_BYTES_SPEC(ssl_applet_conf, key_len, "key_len");
// The same name serves as element and member, and it has to match the RF_NO_READ row that writes
// the size, or the logo would be read without its length.
constexpr RecBytesSpec kAppletLogo = REC_BYTES_SPEC(ssl_applet_conf, cli_auth_logo_size, "cli_auth_logo_size");

// RF_BAD_NONE makes an undecodable certificate, key or logo read as absent, so success does not
// prove that the portal has a certificate: check the pointer and length before use.
// RF_ABSENT_EMPTY applies to the allocated texts, where a null pointer after a successful read
// means the element was there but empty. RF_OMIT_EMPTY is set for the logo alone, so an empty logo
// writes no data element.
constexpr RecField kAppletRows[] = {
    RF_NUM(ssl_applet_conf, enabled, "enabled", 0, 0),
    RF_BYTES(ssl_applet_conf, cert_buf, "cert_buf", RF_BAD_NONE, kAppletCert),
    RF_BYTES(ssl_applet_conf, key_buf, "key_buf", RF_BAD_NONE, kAppletKey),
    RF_ABSENT_EMPTY(RF_STR(ssl_applet_conf, key_pass, "key_pass", 0)),
    RF_TEXT(ssl_applet_conf, title, "title", 0),
    RF_ABSENT_EMPTY(RF_STR(ssl_applet_conf, login_instructions, "login_instructions", 0)),
    RF_ABSENT_EMPTY(RF_STR(ssl_applet_conf, usage_instructions, "usage_instructions", 0)),
    RF_ABSENT_EMPTY(RF_STR(ssl_applet_conf, applet_instructions, "applet_instructions", 0)),
    RF_NUM(ssl_applet_conf, cert_len, "cert_len", RF_NO_READ, 0),
    RF_NUM(ssl_applet_conf, key_len, "key_len", RF_NO_READ, 0),
    RF_NUM(ssl_applet_conf, listen_port, "listen_port", 0, kAppletPort),
    RF_NUM(ssl_applet_conf, neg_tout, "neg_tout", 0, kAppletNegTimeout),
    RF_NUM(ssl_applet_conf, conn_tout, "conn_tout", 0, kAppletConnTimeout),
    RF_NUM(ssl_applet_conf, flags, "flags", 0, 0),
    RF_NUM(ssl_applet_conf, cli_auth_domain, "cli_auth_domain", 0, 1),
    RF_TEXT(ssl_applet_conf, cli_auth_logo, "cli_auth_logo", 0),
    RF_NUM(ssl_applet_conf, cli_auth_logo_format, "cli_auth_logo_format", 0, HTTP_SSL_LOGO_PNG),
    RF_NUM(ssl_applet_conf, cli_auth_logo_size, "cli_auth_logo_size", RF_NO_READ, 0),
    RF_NUM(ssl_applet_conf, cli_auth_use_logo, "cli_auth_use_logo", 0, 0),
    RF_BYTES(ssl_applet_conf, cli_auth_logo_data, "cli_auth_logo_data", RF_BAD_NONE | RF_OMIT_EMPTY, kAppletLogo),
};
constexpr RecTable kSslAppletTable = REC_TABLE(ssl_applet_conf, kAppletRows);

}  // namespace

// RD_EMPTY_DOC makes a null list produce a document with a zero count, so a reader can tell "no
// contexts" from "no document". The count follows the items, and link_off names prox as the chain
// to walk and rebuild.
const RecDocSpec kSslDoc{.collection = "ssl_ctxs",
                         .item = "ssl",
                         .count_name = "n_ctx",
                         .count_first = false,
                         .rows = &kSslTable,
                         .link_off = offsetof(contexto_ssl, prox),
                         .flags = RD_EMPTY_DOC};
// One record, so its fields sit directly under the collection element. There is no
// RD_KEEP_ON_EMPTY here, unlike the SOCKS settings: earlier values in the caller's record do not
// survive a read.
const RecDocSpec kSslAppletDoc{.collection = "ssl_applet", .rows = &kSslAppletTable};

int empacota_ssl(char** text, int* len, const contexto_ssl* first) {
  return rec_pack(&kSslDoc, text, len, first, 0, nullptr);
}

int desempacota_ssl(const char* text, int len, contexto_ssl** head) {
  return rec_unpack_list(&kSslDoc, text, len, head);
}

int empacota_ssl_applet(char** text, int* len, const ssl_applet_conf* conf) {
  return rec_pack_one(&kSslAppletDoc, text, len, conf);
}

// The record is zeroed before it is filled, so pointers left in conf from an earlier read would be
// lost. When reusing a record, call libera_ssl_applet on it first.
int desempacota_ssl_applet(const char* text, int len, ssl_applet_conf* conf) {
  return rec_unpack_one(&kSslAppletDoc, text, len, conf);
}
