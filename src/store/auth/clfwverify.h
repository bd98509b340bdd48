// Notices to the user authentication daemon about its configuration.
#pragma once

// Tells fwverifyd (SIGUSR1 through its pid file) that the local user base
// changed.  The result of send_signal: 0 sent, negative otherwise.
int clfwverify_avisa_auth_local();
