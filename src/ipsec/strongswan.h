// Control of the IPsec daemon.
#pragma once

// Asks the IPsec daemon to reload its credentials (CA certificates among
// them).  0, or 1 when the request fails.  Not built yet: returns 0 without
// asking anything, so a CA installed meanwhile reaches the IPsec daemon only
// at its next start.
int strongswan_reload_certificates();
