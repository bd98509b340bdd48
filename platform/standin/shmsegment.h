// The System V shared-memory segments through which some daemons publish
// their status: keyed by ftok (project id 0) of the daemon's program file
// under the sandbox root, as readers on the appliance find them.
#pragma once

#include <cstddef>
#include <string>

// Creates a new segment of `size` bytes keyed by ftok(bin, 0), placing a
// program file at `bin` (and its directories) when there is none.  Another
// segment may already hold the key (ftok folds the inode into 16 bits, and
// segments are machine-wide): the program file is then renewed, which gives
// another inode and so another key.  The id, or -1 with errno.
int standin_create_segment(const std::string& bin, size_t size);
