// The FTP proxy contexts as tables: the context rows and its command rules as
// a repeated element that keeps each command's length beside its text.
#include "records/proxies/ftp_doc.h"

namespace {

constexpr vki64 kFtpTimeout = 600;
constexpr vki64 kFtpProcs = 20;

constexpr RecField kRuleRows[] = {
    RF_LENGTH_IN(clfwftp_rule, command_len, RF_STR(clfwftp_rule, command, "command", RF_REQ)),
    RF_NUM(clfwftp_rule, action, "action", RF_REQ, 0),
};
constexpr RecTable kRuleTable = REC_TABLE(clfwftp_rule, kRuleRows);

// The rules of a context: a missing `n_rules` means none, a larger one than
// the rules present reads those present, and a rule that does not read is
// dropped.
constexpr RecRepeatSpec kRules{.elem = &kRuleTable,
                               .store = RS_LIST,
                               .count_name = "n_rules",
                               .count_after = true,
                               .next_off = offsetof(clfwftp_rule, prox),
                               .up_to_present = true,
                               .drop_bad = true};

constexpr RecField kFtpRows[] = {
    RF_NUM(contexto_ftp, id, "id", RF_REQ, 0),
    RF_NUM(contexto_ftp, timeout, "timeout", 0, kFtpTimeout),
    RF_NUM(contexto_ftp, n_procs, "n_procs", 0, kFtpProcs),
    RF_NUM(contexto_ftp, dns, "dns", 0, 0),
    RF_NUM(contexto_ftp, default_act, "default_act", RF_REQ, 0),
    RF_NUM(contexto_ftp, block_h_ports, "block_h_ports", 0, 1),
    RF_NUM(contexto_ftp, log_down_up, "log_down_up", 0, 0),
    RF_REPEAT(contexto_ftp, rules, "rule", 0, kRules),
};

}  // namespace

constexpr RecTable kFtpTableDef = REC_TABLE(contexto_ftp, kFtpRows);
const RecTable kFtpTable = kFtpTableDef;
const RecDocSpec kFtpDoc{.collection = "contextosFTP",
                         .item = "contexto",
                         .count_name = "n_contexto",
                         .count_first = false,
                         .rows = &kFtpTable,
                         .link_off = offsetof(contexto_ftp, prox),
                         .flags = RD_COUNT_PRESENT | RD_DROP_BAD};

int empacota_ftp(char** text, int* len, const contexto_ftp* first) {
  return rec_pack(&kFtpDoc, text, len, first, 0, nullptr);
}

int desempacota_ftp(const char* text, int len, contexto_ftp** head) {
  return rec_unpack_list(&kFtpDoc, text, len, head);
}
