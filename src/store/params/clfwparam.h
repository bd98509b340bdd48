// The firewall's global parameters file, its built-in defaults, the apply of
// one numbered parameter (kernel, stored record, the daemons that read it)
// and the mail client's configuration file.
//
// /vekmar/config/firewall/parametros-600.fw is the gzip container (vkfile.h)
// of the parameters document, mode 0640, owner root:daemon, since other
// daemons read it.  Every reader and every apply reads the file afresh.
#pragma once

#include "records/core/entity.h"
#include "records/system/params.h"

// The stored parameters (under the sandbox root).
constexpr const char* FW_PARAM_FILE = "/vekmar/config/firewall/parametros-600.fw";

// Results of fw_envia_par besides the kernel's own.
enum {
  FW_PAR_UNKNOWN = 1,      // no such parameter number: nothing done
  FW_PAR_SMTP_FAILED = 2,  // the mail client's file could not be written
  FW_PAR_SAVE_FAILED = 3,  // the record could not be packed or saved
  FW_PAR_CHANGELOG = 4,    // the change could not be recorded
  FW_PAR_UNREADABLE = 5,   // the stored record could not be read: nothing done
};

// The built-in defaults into `p` (all other fields zero).
void fw_par_defaults(parametro_reg* p);

// Reads the stored parameters into a new record (released with free).  0
// with the record; 0 with a record of built-in defaults when the file does
// not exist; 1 when that record cannot be allocated; the container reader's
// code (-1 open failure, -2 short or damaged, -3 bad length, -4 no memory);
// -11 when the document does not unpack (an empty document included).  No
// record on any failure.
int fw_recebe_par(parametro_reg** out);

// Applies parameter `num` from the caller's record.  `modo` 0 also stores it,
// records the change under `lockNum` and signals the daemons that read it;
// any other `modo` only refreshes the kernel and the log daemons.  The
// kernel's result (0 success), or one of the codes above.
int fw_envia_par(const parametro_reg* rec, int modo, int num, int lockNum);

// Writes /vekmar/config/firewall/msmtp.config (mode 0600, root:daemon) from
// the mail settings.  0, or 1 when it cannot be written, when a text holds a
// control character (a line break would add directives of its own) or when
// the authentication method is not one msmtp knows; the old file then stays.
int fw_grava_smtp_config(const parametro_reg* p);

// Sends the test mail of the mail settings without waiting (vksendmail):
// from `smtp_from` to `mail`, with the test subject and body, no attachment.
void send_test_mail(const parametro_reg* p);

// 1 when `ent` is a remote-log agent (type 13) named by `log_remoto_ent` of
// the stored parameters, else 0 (also when they cannot be read).
int fw_check_par_ents(const Entity* ent);
