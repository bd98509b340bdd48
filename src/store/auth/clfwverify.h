// The global authentication settings file, and notices to the user
// authentication daemon about its configuration.
#pragma once

#include "records/core/auth_global.h"

// The gzip container of the settings' document, and the lock (in the run
// directory) its writer holds exclusively and its readers shared.
constexpr const char* kAuthGlobalFile = "/vekmar/config/firewall/auth-610.tab";
constexpr const char* kAuthGlobalLock = "auth.lock";

// Reads the global authentication settings into a new record released with
// libera_auth_global, under the shared lock.  A missing file gives zeroed
// settings with `flags` 1.  0, or 1 on any other failure (no record then).
int fw_recebe_auth_global(auth_global** ag);

// Tells fwverifyd (SIGUSR1 through its pid file) that the local user base
// changed.  The result of send_signal: 0 sent, negative otherwise.
int clfwverify_avisa_auth_local();
