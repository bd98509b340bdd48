#include "personad/fwpersonad_units.h"

#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_st_id.h"

namespace {

// The configuration, in its order.  Of the loaders only the user codes exist
// so far: their table is read and the saver started; a file that cannot be
// read is left as it is and codes are handed out from memory.
void load_config(FwpDaemon* d) {
  prof_user_codes_set_evento(fwpersonad_raise);
  prof_st_id_set_evento(fwpersonad_raise);
  prof_user_codes_set_cluster(d->s_st, d->pid_main_thread);
  prof_reler_user_codes();
}

// The saver writes what is pending before it ends.
void shutdown(FwpDaemon*) { prof_user_codes_end(); }

}  // namespace

void fwpersonad_plug_units(FwpHooks* hooks) {
  hooks->load_config = load_config;
  hooks->shutdown = shutdown;
}
