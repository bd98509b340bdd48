// Operations of the module configuration clients and of the remote-access
// VPN server configuration that the profile and authentication writers call.
// Those subsystems are not built yet: each entry point here does nothing and
// reports success, so the writers keep their order of steps and their codes.
#pragma once

#include "records/core/auth_global.h"
#include "records/core/entity.h"
#include "records/profiles/acl.h"

// Exports the profiles to the remote-access VPN server configuration.
int clfwtd_save_acls(const acl_def* head, int avisa);
// Exports the global authentication settings there.
int clfwtd_save_auth_global(const auth_global* ag);
