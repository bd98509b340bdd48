/*
 * Two export steps that ignore their arguments and return 0.
 */
#include "store/profiles/clfwverify_peers.h"

int clfwtd_save_acls(const acl_def*, int) { return 0; }

int clfwtd_save_auth_global(const auth_global*) { return 0; }

