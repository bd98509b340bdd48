#include "personad/fwpersonad_units.h"

#include <syslog.h>

#include "personad/fwpersonad_card.h"
#include "personad/fwpersonad_cluster.h"
#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_config.h"
#include "personad/fwpersonad_crypt.h"
#include "personad/fwpersonad_ctl.h"
#include "personad/fwpersonad_envia.h"
#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_lista.h"
#include "personad/fwpersonad_notify.h"
#include "personad/fwpersonad_remove.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_services.h"
#include "personad/fwpersonad_st_id.h"

// A file that cannot be read leaves what its loader says and the daemon goes
// on; the next signal tries again.
void fwpersonad_load_units_config(FwpDaemon* d) {
  prof_user_codes_set_evento(fwpersonad_raise);
  prof_st_id_set_evento(fwpersonad_raise);
  prof_user_codes_set_cluster(d->s_st, d->pid_main_thread);
  d->conf.locks = &d->locks;
  fwpersonad_load_config(&d->conf, [] { prof_reler_user_codes(); });
}

namespace {

void verifica_sinais(FwpDaemon* d, int with_global) { fwpersonad_verifica_sinais(&d->conf, d->sessoes, with_global); }

}  // namespace

// The local-socket, listing and cluster-state threads beside the main loop.
void fwpersonad_start_units_services(FwpDaemon* d) {
  fwpersonad_start_local(d);
  fwpersonad_start_lista(d);
  fwpersonad_start_cluster(d);
}

namespace {

// A smart-card challenge (type 9), answered in the loop with the address's
// 32 bytes (type 10); the card's signature of them comes with the login.
void chall_card_command(FwpDaemon* d, const fwpersonad_request& rq, const sockaddr_in& from, vku32 arrived_on) {
  FwpEvento ev;
  envia_challenge(fwpersonad_daemon_auth_env(d), d->reply_path(), rq.hdr.versao, &from,
                  fwpersonad_reply_source(rq.hdr.ip_dst, arrived_on), &ev);
  fwpersonad_raise(ev);
}

}  // namespace

void fwpersonad_init_units_notify(FwpDaemon* d) {
  init_notify_addrs(&d->notify, &d->locks.rwlock_notify_addrs, fwpersonad_read_notify_max());
}

// The service threads end first (they use the table, the listener list and
// the sockets that the stop frees); the saver writes what is pending before
// it ends.
void fwpersonad_stop_units(FwpDaemon* d) {
  fwpersonad_join_services();
  // Askers that stopped reading lose their answers without a word at the
  // time (a word per answer would be a flood): the count is told once.
  if (const vku64 dropped = d->local_answers_dropped.load(); dropped != 0)
    syslog(LOG_DAEMON | LOG_WARNING, "fwpersonad: %llu answers on socket.prof dropped: the asker's queue was full",
           static_cast<unsigned long long>(dropped));
  free_notify_addrs(&d->notify);
  prof_user_codes_end();
}

void fwpersonad_plug_units(FwpHooks* hooks) {
  hooks->verifica_sinais = verifica_sinais;
  hooks->ping = ping_command;
  hooks->many_ping = many_ping_command;
  hooks->bind_port = bind_port_command;
  hooks->chall_card = chall_card_command;
  hooks->inclui_sessao_crypt = inclui_sessao_crypt;
  hooks->refresh_dec_sessao = refresh_dec_sessao;
  hooks->expire = limpa_perfis;
  hooks->mata_sessao = mata_sessao;
  hooks->mata_todas_sessoes = mata_todas_sessoes;
}
