/*
 * Reports success at once, without contacting anything or changing any state.
 */
#include "ipsec/strongswan.h"

int strongswan_reload_certificates() { return 0; }
