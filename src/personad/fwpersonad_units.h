// The units that serve sessions, plugged into the daemon's hooks.  Each
// later unit adds its steps here; a hook left empty is a step the daemon
// skips (see FwpHooks).
#pragma once

#include "personad/fwpersonad_daemon.h"

void fwpersonad_plug_units(FwpHooks* hooks);
