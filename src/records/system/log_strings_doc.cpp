// The event texts, module names and module-by-message table as one table
// document.  The texts are held in UTF-8 by the configuration daemon and go
// into the document as they are, escaped but not converted a second time.
#include "records/engine/recfield.h"
#include "records/system/fwlogquery.h"

namespace {

struct TextSlot {
  char* text;
};
static_assert(sizeof(TextSlot) == sizeof(char*));

struct LogStrings {
  TextSlot* log_msg;
  vki32 msg_num;
  TextSlot* mod_msg;
  vki32 mod_num;
  vku8* table;  // mod_num rows of msg_num bytes
};

constexpr RecField kTextRows[] = {RF_STR(TextSlot, text, "", RF_REQ | RF_UTF8)};
constexpr RecTable kText = REC_TABLE(TextSlot, kTextRows);

// Each list holds its count first; every counted text is required, and a
// list without any text is no list at all.
constexpr RecRepeatSpec kLogMsgs{.elem = &kText,
                                 .count_name = "log_msgs_num",
                                 .count_off = REC_OFF(LogStrings, msg_num),
                                 .count_kind = REC_KIND(LogStrings, msg_num),
                                 .short_rc = REC_XPATH_NOT_FOUND,
                                 .count_in_wrapper = true,
                                 .empty_fails = true};
constexpr RecRepeatSpec kModMsgs{.elem = &kText,
                                 .count_name = "mod_msgs_num",
                                 .count_off = REC_OFF(LogStrings, mod_num),
                                 .count_kind = REC_KIND(LogStrings, mod_num),
                                 .short_rc = REC_XPATH_NOT_FOUND,
                                 .count_in_wrapper = true,
                                 .empty_fails = true};
constexpr RecBytesSpec kTable = REC_BYTES_TABLE_SPEC(LogStrings, msg_num, mod_num);

constexpr RecField kLogStringsRows[] = {
    RF_REPEAT(LogStrings, log_msg, "log_msgs/log_msg", RF_REQ, kLogMsgs),
    RF_REPEAT(LogStrings, mod_msg, "mod_msgs/mod_msg", RF_REQ, kModMsgs),
    RF_BYTES(LogStrings, table, "mod_msg_array", RF_REQ, kTable),
};
constexpr RecTable kLogStringsTable = REC_TABLE(LogStrings, kLogStringsRows);
constexpr RecDocSpec kLogStringsDoc{.rows = &kLogStringsTable, .flags = RD_NO_COLLECTION | RD_INDENTED};

}  // namespace

int empacota_log_strings(char** text, int* len, const char* const* log_msg, int msg_num, const char* const* mod_msg,
                         int mod_num, const vku8* mod_msg_bid_array) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (log_msg == nullptr || mod_msg == nullptr || mod_msg_bid_array == nullptr || msg_num <= 0 || mod_num <= 0)
    return REC_INVALID_PARAMETER;
  // The engine only reads through these pointers while packing.
  LogStrings d{reinterpret_cast<TextSlot*>(const_cast<char**>(log_msg)), msg_num,
               reinterpret_cast<TextSlot*>(const_cast<char**>(mod_msg)), mod_num, const_cast<vku8*>(mod_msg_bid_array)};
  return rec_pack_one(&kLogStringsDoc, text, len, &d);
}

int desempacota_log_strings(const char* text, int len, char*** log_msg, int* msg_num, char*** mod_msg, int* mod_num,
                            vku8** mod_msg_bid_array) {
  if (log_msg == nullptr || msg_num == nullptr || mod_msg == nullptr || mod_num == nullptr ||
      mod_msg_bid_array == nullptr)
    return REC_INVALID_PARAMETER;
  LogStrings d{};
  int rc = rec_unpack_one(&kLogStringsDoc, text, len, &d);
  *log_msg = reinterpret_cast<char**>(d.log_msg);
  *msg_num = d.msg_num;
  *mod_msg = reinterpret_cast<char**>(d.mod_msg);
  *mod_num = d.mod_num;
  *mod_msg_bid_array = d.table;
  return rc;
}
