// A network namespace of the caller's own, for the programs that run the
// daemons on one machine beside others (tests, benchmarks, the demo): the
// session daemon's UDP port 1022 and its raw replies stay inside.
#pragma once

#include <string>

// Moves the calling thread (and the processes it starts afterwards) into a
// new network namespace with its loopback interface up: "" when done, else
// why not.  Needs root.
std::string standin_own_network();
