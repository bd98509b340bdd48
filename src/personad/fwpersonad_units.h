// The units that serve sessions: the start-up steps main runs in its order,
// the stop's first step, and the steps plugged into the daemon's hooks.
#pragma once

#include "personad/fwpersonad_daemon.h"

// Every hook set to its unit.
void fwpersonad_plug_units(FwpHooks* hooks);

// Start-up: the configuration, in its order (request types, profiles with
// the entity table, global authentication settings, pseudo-groups, access
// rules by user and group, by address, user codes with their saver thread,
// site login, parameters).
void fwpersonad_load_units_config(FwpDaemon* d);
// Start-up: the list of notification paths, bounded by its setting.
void fwpersonad_init_units_notify(FwpDaemon* d);
// Start-up: the local-socket, listing and cluster-state threads.
void fwpersonad_start_units_services(FwpDaemon* d);
// The stop's first step: the service threads end, the notification list
// goes, the user-code saver writes what is pending.
void fwpersonad_stop_units(FwpDaemon* d);
