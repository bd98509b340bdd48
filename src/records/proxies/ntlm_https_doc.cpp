// The domain-join and HTTPS-inspection documents as tables.
#include "records/proxies/ntlm_https_doc.h"

#include <cstddef>

#include "records/core/entity_doc.h"

namespace {

// The texts are written only when set; a `flags` that is present but not a
// number fails the read, since 0 would switch NTLM off (or report success).
constexpr RecField kNtlmConfRows[] = {
    RF_NUM(ntlm_conf, flags, "ntlm_conf/flags", RF_BAD_FAILS, 0),
    RF_STR(ntlm_conf, ad_ip, "ntlm_conf/ad_ip", RF_OMIT_EMPTY),
    RF_STR(ntlm_conf, ent_name, "ntlm_conf/ent_name", RF_OMIT_EMPTY),
    RF_STR(ntlm_conf, ad_hostname, "ntlm_conf/ad_hostname", RF_OMIT_EMPTY),
    RF_STR(ntlm_conf, ad_username, "ntlm_conf/ad_username", RF_OMIT_EMPTY),
    RF_STR(ntlm_conf, ad_password, "ntlm_conf/ad_password", RF_OMIT_EMPTY),
    RF_STR(ntlm_conf, ad_workgroup, "ntlm_conf/ad_workgroup", RF_OMIT_EMPTY),
};
constexpr RecTable kNtlmConfTable = REC_TABLE(ntlm_conf, kNtlmConfRows);

constexpr RecField kNtlmStatusRows[] = {
    RF_NUM(ntlm_status, flags, "ntlm_status/flags", RF_BAD_FAILS, 0),
    RF_STR(ntlm_status, buffer, "ntlm_status/buffer", RF_OMIT_EMPTY),
};
constexpr RecTable kNtlmStatusTable = REC_TABLE(ntlm_status, kNtlmStatusRows);

// A buffer's length element is written by a row of its own and read by the
// buffer's row, which stores it only with the bytes: a length never stands
// without its buffer.  A negative length is unreadable, as its unsigned
// value would be beyond any data.
#define HTTPS_BYTES(R, len_member)                                                                          \
  RecBytesSpec {                                                                                            \
    .len_name = #len_member, .len_off = offsetof(R, len_member), .len_kind = RK_U32, .negative_fails = true \
  }

constexpr RecBytesSpec kCaCert = HTTPS_BYTES(https_ca_cert, cert_len);
constexpr RecField kCaRows[] = {
    RF_TEXT(https_ca_cert, name, "name", RF_REQ),
    RF_NUM(https_ca_cert, cert_len, "cert_len", RF_NO_READ, 0),
    RF_BYTES(https_ca_cert, cert_buf, "cert_buf", RF_REQ, kCaCert),
    RF_TEXT(https_ca_cert, crl_url, "crl_url", RF_OMIT_EMPTY),
};
constexpr RecTable kCaTable = REC_TABLE(https_ca_cert, kCaRows);

// The count is checked against the CAs present before the array is
// allocated; a negative one is what an allocation of that size would be.
constexpr RecRepeatSpec kCas{.elem = &kCaTable,
                             .store = RS_ARRAY,
                             .count_name = "ssl_ca_certs_size",
                             .count_off = offsetof(https_conf, ssl_ca_certs_size),
                             .count_kind = RK_I16,
                             .alloc_rc = REC_OUT_OF_MEMORY};

// Read only when the size says there are entities, and an absent document
// is none; the size then counts the entities read.
constexpr RecEmbedSpec kExcluded{.doc = &kEntityDoc,
                                 .count_off = offsetof(https_conf, excluded_ssl_pat_size),
                                 .count_kind = RK_I16,
                                 .policy = RE_COUNT_FROM_DOC,
                                 .pack_flag = 0,
                                 .kept_only = true,
                                 .missing_ok = true};

constexpr RecBytesSpec kCert = HTTPS_BYTES(https_conf, cert_len);
constexpr RecBytesSpec kKey = HTTPS_BYTES(https_conf, key_len);
constexpr RecBytesSpec kErrorCert = HTTPS_BYTES(https_conf, error_cert_len);
constexpr RecBytesSpec kErrorKey = HTTPS_BYTES(https_conf, error_key_len);

constexpr RecField kHttpsRows[] = {
    RF_NUM(https_conf, flags, "flags", 0, 0),
    RF_NUM(https_conf, cert_len, "cert_len", RF_NO_READ, 0),
    RF_BYTES(https_conf, cert_buf, "cert_buf", RF_REQ, kCert),
    RF_NUM(https_conf, key_len, "key_len", RF_NO_READ, 0),
    RF_BYTES(https_conf, key_buf, "key_buf", RF_REQ, kKey),
    RF_STR(https_conf, key_pass, "key_pass", RF_REQ),
    RF_NUM(https_conf, error_cert_len, "error_cert_len", RF_NO_READ, 0),
    RF_BYTES(https_conf, error_cert_buf, "error_cert_buf", RF_REQ, kErrorCert),
    RF_NUM(https_conf, error_key_len, "error_key_len", RF_NO_READ, 0),
    RF_BYTES(https_conf, error_key_buf, "error_key_buf", RF_REQ, kErrorKey),
    RF_STR(https_conf, error_key_pass, "error_key_pass", RF_REQ),
    // A negative size counts nothing: written and read as 0.
    RF_RANGE(RF_NUM(https_conf, excluded_ssl_pat_size, "excluded_ssl_pat_size", 0, 0), 0, 32767),
    RF_WHEN(https_conf, excluded_ssl_pat_size,
            RF_EMBED(https_conf, excluded_ssl_pat_ents, "excluded_ssl_pat_ents", 0, kExcluded)),
    RF_REPEAT(https_conf, ssl_ca_certs, "ssl_ca_certs/ssl_ca_cert", 0, kCas),
};
constexpr RecTable kHttpsTable = REC_TABLE(https_conf, kHttpsRows);

#undef HTTPS_BYTES

}  // namespace

const RecDocSpec kNtlmConfDoc{.collection = "global", .rows = &kNtlmConfTable, .flags = RD_EMPTY_NEW};
const RecDocSpec kNtlmStatusDoc{.collection = "global", .rows = &kNtlmStatusTable, .flags = RD_EMPTY_NEW};
const RecDocSpec kHttpsDoc{.collection = "global", .rows = &kHttpsTable, .flags = RD_EMPTY_NEW};

namespace {

template <typename T>
int unpack_new(const RecDocSpec* spec, const char* text, int len, T** out) {
  if (out == nullptr) return REC_INVALID_PARAMETER;
  void* rec = nullptr;
  int rc = rec_unpack_one_new(spec, text, len, &rec);
  *out = static_cast<T*>(rec);
  return rc;
}

}  // namespace

int empacota_ntlm_conf(char** text, int* len, const ntlm_conf* conf) {
  return rec_pack_one(&kNtlmConfDoc, text, len, conf);
}

int desempacota_ntlm_conf(const char* text, int len, ntlm_conf** conf) {
  return unpack_new(&kNtlmConfDoc, text, len, conf);
}

int empacota_ntlm_status(char** text, int* len, const ntlm_status* status) {
  return rec_pack_one(&kNtlmStatusDoc, text, len, status);
}

int desempacota_ntlm_status(const char* text, int len, ntlm_status** status) {
  return unpack_new(&kNtlmStatusDoc, text, len, status);
}

int empacota_https(char** text, int* len, const https_conf* conf) { return rec_pack_one(&kHttpsDoc, text, len, conf); }

int desempacota_https(const char* text, int len, https_conf** conf) { return unpack_new(&kHttpsDoc, text, len, conf); }
