// The SSL proxy's logged-in users as a table.
#include "records/vpn/fwtlsproxd.h"

#include "records/engine/recfield.h"

namespace {

// `secret` is a block row because its 40 raw bytes may include zeros, at which a text row would
// end. In Base64 they take 56 characters. Each row is required, so a user with one element missing
// fails the whole array.
constexpr RecField kUserRows[] = {
    RF_NUM(fwtlsproxd_user, context, "context", RF_REQ, 0),
    RF_NUM(fwtlsproxd_user, cli_addr, "cli_addr", RF_REQ, 0),
    RF_TEXT(fwtlsproxd_user, name, "name", RF_REQ),
    RF_TEXT(fwtlsproxd_user, profile, "profile", RF_REQ),
    RF_TEXT(fwtlsproxd_user, domain, "domain", RF_REQ),
    RF_NUM(fwtlsproxd_user, log_time, "log_time", RF_REQ, 0),
    RF_NUM(fwtlsproxd_user, http_serial_num, "http_serial_num", RF_REQ, 0),
    RF_BLOCK(fwtlsproxd_user, secret, "secret", RF_REQ, 0),
};
constexpr RecTable kUserTable = REC_TABLE(fwtlsproxd_user, kUserRows);
constexpr RecDocSpec kUserDoc{.collection = "fwtlsproxd_user",
                              .item = "user",
                              .count_name = "n_reg",
                              .rows = &kUserTable,
                              .flags = RD_INDENTED | RD_NUL_IS_TEXT | RD_NEG_COUNT_OOM};

}  // namespace

int empacota_fwtlsproxd_user(char** buffer, int* len, const fwtlsproxd_user* users, int n_reg) {
  return rec_pack(&kUserDoc, buffer, len, users, n_reg, nullptr);
}

// Names, profile, domain and secret are arrays inside each user, so the result is one block
// without inner pointers to release.
int desempacota_fwtlsproxd_user(const char* buffer, int len, fwtlsproxd_user** users, int* n_reg) {
  return rec_unpack_array(&kUserDoc, buffer, len, users, n_reg);
}
