// The global authentication settings file, notices to the user
// authentication daemon about its configuration, and the user-code file.
#pragma once

#include <vector>

#include "records/core/auth_global.h"
#include "records/core/entity.h"
#include "records/system/user_code.h"

// The gzip container of the settings' document, and the lock (in the run
// directory) its writer holds exclusively and its readers shared.
constexpr const char* kAuthGlobalFile = "/vekmar/config/firewall/auth-610.tab";
constexpr const char* kAuthGlobalLock = "auth.lock";

constexpr const char* kAuthGlobalTemp = "/vekmar/config/firewall/auth.tmp";

// Saves the settings (gzip container, 0640, root:daemon) under the exclusive
// lock, exports them to the remote-access VPN server configuration, records
// the change and tells the eight daemons that read them.  0; 1 the lock,
// packing, the write or the export failed (the export's failure leaves the
// new file unrecorded and untold); 2 the change could not be recorded.
int fw_grava_auth_global(const auth_global* ag, int lockNum);

// Reads the global authentication settings into a new record released with
// libera_auth_global, under the shared lock.  A missing file gives zeroed
// settings with `flags` 1.  0, or 1 on any other failure (no record then).
int fw_recebe_auth_global(auth_global** ag);

// 1 when the stored settings reference the entity: the token authenticator
// while token authentication is on, or a name of the authenticator or
// certificate-authority list while that list is on; else 0 (also when the
// settings cannot be read).
int fw_check_auth_global_ents(const Entity* e);

// Tells fwverifyd (SIGUSR1 through its pid file) that the local user base
// changed.  The result of send_signal: 0 sent, negative otherwise.
int clfwverify_avisa_auth_local();

// ---- User codes: user_codes.tab ---------------------------------------------

constexpr const char* CLFWVERIFY_CODES_FILE = "/vekmar/config/firewall/user_codes.tab";
constexpr const char* CLFWVERIFY_CODES_TEMP = "/vekmar/config/firewall/user_codes.tmp";

// Reads the user codes into a new array (free() it), every text terminated
// inside its field.  A missing file gives none and 0; other load errors as
// load_gz_file gives them (the file stays as it is); 1 when the document
// does not parse (none then).
int clfwverify_load_codes(clfwverify_user_code** codes, int* count);
// The same into `codes` (emptied first), read while the file is inflated and
// parsed, so that beyond the records only a piece of the file and one item
// are held at a time.  Results as clfwverify_load_codes', and -4 when the
// records do not fit in memory; on any failure `codes` is empty.
int clfwverify_read_codes(std::vector<clfwverify_user_code>* codes);
// Writes the codes (gzip container of their document, 0640, root:daemon)
// and tells fweventd (SIGWINCH), ignoring whether it heard.  The document is
// written as it is made, never held whole.  0; 1 packing failed;
// save_gz_file's error when writing failed (the old file stays).
int clfwverify_save_codes(const clfwverify_user_code* codes, int count);
