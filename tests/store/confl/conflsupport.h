// Shared pieces of the change-log and cluster-state tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Sends `n` bytes to the socket at `path` from a child process that has
// dropped to user nobody first: the sender every root-only check must refuse.
// The child connects while still root (the sandbox root is closed to
// others), so only its user differs from a real daemon's.  True when the
// child sent the datagram whole.
bool send_as_nobody(const std::string& path, const void* p, size_t n);
