/*
 * Decides whether the security state a client reports lets its session go on under an access
 * profile. The outer check first settles the cases that need no rule evaluation: checking switched
 * off, no rules, or an old request version. Otherwise the request's security block is decrypted
 * and parsed, and either the rule found or the profile's default action gives the verdict. The
 * event is filled in here but not sent, and each layer translates the result codes of the one
 * below.
 */
#include "personad/fwpersonad_acl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "personad/fwverifyd_sr.h"

namespace {

std::string dotted(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

// The profile name is a fixed field: never read past it.
std::string prof_name(const acl_def* prof) { return std::string(prof->nome, strnlen(prof->nome, sizeof prof->nome)); }

std::string profile_text(const acl_def* prof, const sockaddr_in& src) {
  return "Perfil " + prof_name(prof) + " - (Origem: " + dotted(src) + ")";
}

std::string rule_text(int r, const acl_def* prof, const sockaddr_in& src) {
  return "N: " + std::to_string(r + 1) + " - " + profile_text(prof, src);
}

void refuse_by_rule(const security_rule& rule, int r, fwpersonad_resp_v2* resp) {
  resp->reason = htons(FWP_REASON_RULE);
  // The reply carries the index from 0 while the event text counts from 1: r = 2 is sent as 2 and
  // logged as "N: 3".
  resp->rule_number = htons(static_cast<vku16>(r));
  // The reply holds 50 items: the count it gives never runs past them, so
  // a client that walks the count stays inside the record.
  const int n = std::min<int>(rule.itens == nullptr ? 0 : rule.n_itens, FWPERSONAD_MAX_SEC_ITENS);
  for (int i = 0; i < n; ++i) {
    resp->itens[i].id = htonl(rule.itens[i].id);
    resp->itens[i].state = htonl(rule.itens[i].state);
  }
  resp->n_itens = htonl(static_cast<vku32>(n));
}

}  // namespace

int popula_security_info(fwpersonad_req_sess* req, fwpersonad_sec_info* out, const BLOWFISH_KEY* key) {
  std::memset(out, 0, sizeof *out);
  if (req == nullptr || key == nullptr || req->sec == 0) return -1;
  static const vku8 zero_iv[8] = {};
  // Decrypts in place, so the request holds plain text afterwards and must not go through here a
  // second time.
  blowfish_cbc_decrypt(key, &req->sec_info, sizeof req->sec_info, zero_iv);
  return fwpersonad_read_user_sec(&req->sec_info, sizeof req->sec_info, out);
}

int aplica_acl_version2(const sockaddr_in& src, const acl_def* prof, const fwpersonad_sec_info* info,
                        fwpersonad_resp_v2* resp, FwpEvento* ev) {
  const security_prof& sp = prof->security;
  const int r = cli_security_apply_rules(sp.rules, sp.n_rules, info, prof->week);
  // -1 means that no rule applied and the default action decides; anything lower is a failure,
  // which ends up as -4 in valida_acl_version.
  if (r < -1) return -1;
  if (r == -1) {
    if (sp.flags & SECURITY_PROF_DEFAULT_OK) {
      ev->set(FWP_EV_CLIENT_SECURITY, FWP_PRI_INFO, "Seguranca do cliente aceita pela acao padrao",
              profile_text(prof, src));
      return 0;
    }
    resp->reason = htons(FWP_REASON_DEFAULT);
    ev->set(FWP_EV_CLIENT_SECURITY, FWP_PRI_REFUSED, "Seguranca do cliente rejeitada pela acao padrao",
            profile_text(prof, src));
    return -2;
  }
  const security_rule& rule = sp.rules[r];
  const bool accept = rule.accept != 0;
  if (!accept) refuse_by_rule(rule, r, resp);
  // The log bit governs only the event: a refusal has already filled the reply, and without the
  // bit `ev` stays as the caller passed it.
  if (rule.log & 1) {
    if (accept)
      ev->set(FWP_EV_CLIENT_SECURITY, FWP_PRI_INFO, "Seguranca do cliente aceita por regra", rule_text(r, prof, src));
    else
      ev->set(FWP_EV_CLIENT_SECURITY, FWP_PRI_REFUSED, "Seguranca do cliente rejeitada por regra",
              rule_text(r, prof, src));
  }
  return accept ? 0 : -2;
}

int valida_acl_version2(fwpersonad_req_sess* req, const acl_def* prof, const BLOWFISH_KEY* key,
                        fwpersonad_resp_v2* resp, FwpEvento* ev) {
  fwpersonad_sec_info info;
  if (popula_security_info(req, &info, key) != 0) return -1;
  switch (aplica_acl_version2(req->src_addr, prof, &info, resp, ev)) {
    case 0:
      return 0;
    case -2:
      return -2;
    default:
      return -3;
  }
}

int valida_acl_version(fwpersonad_req_sess* req, const acl_def* prof, const BLOWFISH_KEY* key, fwpersonad_resp_v2* resp,
                       FwpEvento* ev) {
  *ev = FwpEvento{};
  if (req == nullptr || prof == nullptr || resp == nullptr) return -4;
  const security_prof& sp = prof->security;
  if (!(sp.flags & SECURITY_PROF_ON)) return 0;
  // Tested before the request version, so with no rules the default action decides for old clients
  // too.
  if (sp.n_rules == 0 || sp.rules == nullptr) {
    if (sp.flags & SECURITY_PROF_DEFAULT_OK) {
      ev->set(FWP_EV_DEFAULT_ACCEPTED, FWP_PRI_INFO, "Seguranca do cliente aceita pela acao padrao",
              profile_text(prof, req->src_addr));
      return 0;
    }
    ev->set(FWP_EV_USER_REFUSED, FWP_PRI_INFO, "Seguranca do cliente rejeitada pela acao padrao",
            profile_text(prof, req->src_addr));
    return -3;
  }
  // Old requests are judged by the flag alone, with no event; their security block is not read.
  if (req->version <= 1) return (sp.flags & SECURITY_PROF_ALLOW_V1) ? 0 : -1;
  // A refusal travels as -2, -2, -3 through the three layers, while an unreadable security block
  // goes from -1 to -2 here.
  switch (valida_acl_version2(req, prof, key, resp, ev)) {
    case 0:
      return 0;
    case -1:
      return -2;
    case -2:
      return -3;
    default:
      return -4;
  }
}
