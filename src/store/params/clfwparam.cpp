#include "store/params/clfwparam.h"

#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/confl/clfwadminlog.h"
#include "store/conv/clfwconv.h"
#include "store/kernel/fwclcarg.h"
#include "store/mail/vksendmail.h"

namespace {

constexpr const char* kParamFile = FW_PARAM_FILE;
constexpr const char* kParamTemp = "/vekmar/config/firewall/parametros.temp";
constexpr const char* kSmtpFile = "/vekmar/config/firewall/msmtp.config";
// msmtp checks the server's certificate against the system's authorities.
constexpr const char* kTrustFile = "/etc/ssl/certs/ca-certificates.crt";

using ParamPtr = std::unique_ptr<parametro_reg, decltype(&std::free)>;

// What applying a parameter does besides storing it: K sends it to the
// kernel under its own number, R refreshes the log daemons, P tells
// fwpersonad, D tells fwresolvd.
enum : unsigned { K = 1, R = 2, P = 4, D = 8 };

struct ParamRow {
  int num;
  size_t off;   // the first field
  size_t size;  // the bytes from `off` that the parameter covers
  unsigned acts;
};

#define PF(num, field, acts) \
  { num, offsetof(parametro_reg, field), sizeof(parametro_reg::field), acts }
// A parameter made of consecutive fields, `first` to `last` inclusive.
#define PR(num, first, last, acts)                                                                         \
  {                                                                                                        \
    num, offsetof(parametro_reg, first),                                                                   \
        offsetof(parametro_reg, last) + sizeof(parametro_reg::last) - offsetof(parametro_reg, first), acts \
  }

constexpr ParamRow kRows[] = {
    PF(0, direcionado, K),
    PF(1, max_timestamp_tcp, K | P),
    PF(2, max_timestamp_udp, K | P),
    PF(3, loga_syslog, R),
    PF(4, max_day_log, R),
    PF(5, suporte_ftp, K),
    PF(7, timeout, K),
    PF(8, conversor_ativo, K),
    PF(9, syn_flood_ativo, K),
    PF(10, suporte_real_audio, K),
    PF(15, interface_ext, K),
    PF(18, max_num_sa_cl, K),
    PF(19, crypt_cl_ativa, 0),
    PF(20, autentica_crypt, 0),
    PF(21, permite_crypt, 0),
    PF(22, timeout_interface, 0),
    PF(23, min_password, 0),
    PF(24, algs, 0),
    PF(26, perfil_crypt, 0),
    PF(28, max_day_stat, R),
    PF(29, max_day_eve, R),
    PF(30, log_remoto_ent, R),
    PR(31, ip_remote_ctrl_1, ip_remote_ctrl_3, 0),
    PF(33, suporte_rtsp, K),
    PF(35, loga_conversao, K),
    PF(42, suporte_pptp, K),
    PF(43, suporte_h323, K),
    PF(44, suporte_msn, K),
    PF(45, suporte_sip, K),
    PF(46, suporte_dce_rpc, K),
    PF(48, keep_expired_rules, K),
    PF(60, acoes, K | R),
    PR(62, mail, smtp_test_mail_body, R),
    PF(63, path, R),
    PF(64, user, R),
    PF(65, comunidade, R),
    PF(66, ip_snmp, R),
    PF(68, max_size_log, R),
    PF(69, max_size_stat, R),
    PF(70, max_size_eve, R),
    PF(71, num_ips_queues, K | R),
    PF(72, top_report_interval, R),
    PF(73, max_timestamp_fqdn, D),
    PF(74, enable_dns_proxy, K),
};
#undef PF
#undef PR

const ParamRow* find_row(int num) {
  for (const ParamRow& r : kRows)
    if (r.num == num) return &r;
  return nullptr;
}

// Every text of the record ends inside its field, whatever the caller sent,
// so that no reader of the stored record runs past one.
void terminate_texts(parametro_reg* p) {
#define END(field) p->field[sizeof p->field - 1] = '\0'
  END(log_remoto_ent);
  END(path);
  END(user);
  END(comunidade);
  END(ip_snmp);
  END(ip_remote_ctrl_1);
  END(ip_remote_ctrl_2);
  END(ip_remote_ctrl_3);
  END(mail);
  END(smtp_server);
  END(smtp_user);
  END(smtp_pwd);
  END(smtp_from);
  END(smtp_test_mail_subject);
  END(smtp_test_mail_body);
#undef END
}

// The kernel gets the parameter at its own width; a field narrower than that
// goes zero-padded rather than with the bytes that follow it.
int send_to_kernel(int num, const void* field, size_t size) {
  if (fw_init() != 0) return -1;
  unsigned char value[FWCARGA_PAR_STR + 1] = {};
  std::memcpy(value, field, size < sizeof value ? size : sizeof value);
  return fw_envia_parametro(num, value);
}

// An address text as the kernel's administration table takes it: 0 for an
// empty text and for one that is not an IPv4 address.
vku32 admin_address(const char* text) {
  in_addr a{};
  if (text[0] == '\0' || inet_pton(AF_INET, text, &a) != 1) return 0;
  return a.s_addr;
}

// The proxy-ARP entries of the NAT addresses, added or removed when
// translation is switched.
int refresh_nat_arps(int on) { return fwconv_refresh_arps(on, on == 0 ? 1 : 0); }

int record_change(int lockNum) { return confl_conf_changed_ex(CONFL_PARAMETERS, static_cast<vku32>(lockNum), -1); }

void signal_daemon(const char* daemon, int sig) { send_signal(vk_pid_file_path(daemon).c_str(), sig); }

int save_params(const parametro_reg* p) {
  char* text = nullptr;
  int len = 0;
  if (empacota_parametros(&text, &len, p, 0, 0) != 0 || text == nullptr) return FW_PAR_SAVE_FAILED;
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  const std::string path = vk_root_path(kParamFile);
  if (save_gz_file(path.c_str(), vk_root_path(kParamTemp).c_str(), 0640, text, len) != 0) return FW_PAR_SAVE_FAILED;
  fw_chown(path.c_str(), "root", "daemon");
  return 0;
}

const char* const kAuthNames[] = {"off", "on", "plain", "scram-sha-1", "cram-md5", "digest-md5", "login"};

// A value of the mail settings as an msmtp argument: refused (false) when it
// holds a control character, which could start a directive of its own.
// msmtp takes the rest of the line as the argument and strips one pair of
// enclosing double quotes, without escapes; so a value that is empty, has
// blanks at either end or begins with a quote goes inside a pair of quotes,
// and any other goes as it is.
bool smtp_value(const char* field, size_t size, std::string* out) {
  std::string v(field, strnlen(field, size));
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7F) return false;
  const bool quote = v.empty() || v.front() == ' ' || v.back() == ' ' || v.front() == '"';
  *out = quote ? "\"" + v + "\"" : v;
  return true;
}

}  // namespace

void fw_par_defaults(parametro_reg* p) {
  std::memset(p, 0, sizeof *p);
  p->num_ips_queues = 1;
  p->algs = 0xFFFFFFFFu;
  p->max_timestamp_tcp = 900;
  p->max_timestamp_udp = 180;
  p->max_timestamp_fqdn = 1800;
  p->max_day_log = p->max_day_eve = p->max_day_stat = 7;
  p->suporte_ftp = p->suporte_real_audio = p->suporte_rtsp = p->suporte_pptp = 1;
  p->suporte_h323 = p->suporte_msn = p->suporte_sip = p->suporte_dce_rpc = 1;
  p->keep_expired_rules = 1;
  p->perfil_crypt = 1;
  p->timeout = 6;
  p->min_password = 6;
  p->timeout_interface = 600;
  p->max_size_log = p->max_size_eve = p->max_size_stat = 200.0f;
  p->top_report_interval = 100;
  std::memset(p->acoes, 1, sizeof p->acoes);
  p->acoes[319] = p->acoes[320] = 0;
  p->smtp_auth = smtp_auth_off;
}

int fw_recebe_par(parametro_reg** out) {
  if (out == nullptr) return 1;
  *out = nullptr;
  char* text = nullptr;
  int len = 0;
  int rc = load_gz_file(vk_root_path(kParamFile).c_str(), &text, &len);
  if (rc == -1 && errno == ENOENT) {
    auto* p = static_cast<parametro_reg*>(std::calloc(1, sizeof(parametro_reg)));
    if (p == nullptr) return 1;
    fw_par_defaults(p);
    *out = p;
    return 0;
  }
  if (rc != 0) return rc;
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  parametro_reg* p = nullptr;
  // An empty document unpacks to nothing: that is no record either.
  if (len <= 0 || desempacota_parametros(text, len, &p, nullptr, nullptr) != 0 || p == nullptr) {
    std::free(p);
    return -11;
  }
  terminate_texts(p);
  *out = p;
  return 0;
}

int fw_envia_par(const parametro_reg* rec, int modo, int num, int lockNum) {
  const ParamRow* row = find_row(num);
  if (row == nullptr || rec == nullptr) return FW_PAR_UNKNOWN;
  parametro_reg* raw = nullptr;
  if (fw_recebe_par(&raw) != 0) return FW_PAR_UNREADABLE;
  ParamPtr stored(raw, std::free);

  const vki16 nat_before = stored->conversor_ativo;
  std::memcpy(reinterpret_cast<char*>(stored.get()) + row->off, reinterpret_cast<const char*>(rec) + row->off,
              row->size);
  terminate_texts(stored.get());

  int kr = 0;
  if (row->acts & K) kr = send_to_kernel(num, reinterpret_cast<const char*>(rec) + row->off, row->size);
  switch (num) {
    case 1:
      if (stored->max_timestamp_tcp < 15) stored->max_timestamp_tcp = 15;
      break;
    case 2:
      if (stored->max_timestamp_udp < 5) stored->max_timestamp_udp = 5;
      break;
    case 8:
      if (kr == 0 && stored->conversor_ativo != nat_before) kr = refresh_nat_arps(stored->conversor_ativo != 0);
      break;
    case 31:
      kr = fw_init() != 0
               ? -1
               : fw_envia_regra_admind(admin_address(stored->ip_remote_ctrl_1), admin_address(stored->ip_remote_ctrl_2),
                                       admin_address(stored->ip_remote_ctrl_3));
      break;
    default:
      break;
  }

  if (modo == 0) {
    if (num == 62 && fw_grava_smtp_config(stored.get()) != 0) return FW_PAR_SMTP_FAILED;
    if (stored->smtp_send_test_mail != 0) {
      stored->smtp_send_test_mail = 0;
      send_test_mail(stored.get());
    }
    if (int rc = save_params(stored.get()); rc != 0) return rc;
    if (record_change(lockNum) != 0) return FW_PAR_CHANGELOG;
    if (kr == 0 && (row->acts & P)) signal_daemon("fwpersonad", SIGWINCH);
    if (kr == 0 && (row->acts & D)) signal_daemon("fwresolvd", SIGUSR2);
  }
  if (kr == 0 && (row->acts & R)) {
    signal_daemon("fweventd", SIGHUP);
    signal_daemon("fwlogqueryd", SIGHUP);
    signal_daemon("fwsigmatchd", SIGPWR);
  }
  return kr;
}

int fw_grava_smtp_config(const parametro_reg* p) {
  if (p == nullptr || p->smtp_auth < smtp_auth_off || p->smtp_auth >= smtp_auth_max) return 1;
  std::string host, user, pwd, from;
  if (!smtp_value(p->smtp_server, sizeof p->smtp_server, &host) ||
      !smtp_value(p->smtp_user, sizeof p->smtp_user, &user) || !smtp_value(p->smtp_pwd, sizeof p->smtp_pwd, &pwd) ||
      !smtp_value(p->smtp_from, sizeof p->smtp_from, &from))
    return 1;
  std::string text = "account vekmarfw\n";
  text += "host " + host + "\n";
  text += "port " + std::to_string(p->smtp_port) + "\n";
  text += "timeout " + (p->smtp_timeout == 0 ? std::string("off") : std::to_string(p->smtp_timeout)) + "\n";
  text += std::string("auth ") + kAuthNames[p->smtp_auth] + "\n";
  text += "user " + user + "\n";
  text += "password " + pwd + "\n";
  text += std::string("tls ") + (p->smtp_tls != 0 ? "on" : "off") + "\n";
  text += std::string("tls_starttls ") + (p->smtp_start_tls != 0 ? "on" : "off") + "\n";
  text += std::string("tls_trust_file ") + kTrustFile + "\n";
  text += "tls_certcheck on\n";
  text += "from " + from + "\n";
  text += "logfile " + vk_root_path("/var/log/msmtp.log") + "\n";

  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  vk_lookup_uid("root", &uid);
  vk_lookup_gid("daemon", &gid);
  VkTempSave save;
  const std::string path = vk_root_path(kSmtpFile);
  if (vk_tempsave_write(&save, path, text, 0600, uid, gid) != 0) return 1;
  return vk_tempsave_commit(&save) == 0 ? 0 : 1;
}

void send_test_mail(const parametro_reg* p) {
  if (p == nullptr) return;
  auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
  const std::string from = text(p->smtp_from, sizeof p->smtp_from);
  const std::string to = text(p->mail, sizeof p->mail);
  const std::string subject = text(p->smtp_test_mail_subject, sizeof p->smtp_test_mail_subject);
  const std::string body = text(p->smtp_test_mail_body, sizeof p->smtp_test_mail_body);
  // The record about to be stored decides how the mail goes: the file still
  // holds the settings before this change.
  mail_params m{from.c_str(), to.c_str(), subject.c_str(), body.c_str(), nullptr};
  vksendmail_with(p, &m, false);
}

int fw_check_par_ents(const Entity* ent) {
  if (ent == nullptr || ent->type != ENT_AGENT_13) return 0;
  parametro_reg* raw = nullptr;
  if (fw_recebe_par(&raw) != 0) return 0;
  ParamPtr p(raw, std::free);
  return p->log_remoto_ent[0] != '\0' && std::strncmp(ent->name, p->log_remoto_ent, ENT_NAME_SIZE) == 0 ? 1 : 0;
}
