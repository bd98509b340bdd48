// Copying the record a daemon publishes in a System V shared-memory segment
// keyed by ftok (project id 0) of its program file.
#pragma once

#include <cstddef>

// Copies the first `size` bytes of the segment of the program file at
// `bin_path` (already under the sandbox root) into `out`.  0; -1 no such
// segment (no program file, or the daemon keeps none); -2 the segment is
// smaller than the record or cannot be attached.
int clfwmod_read_segment(const char* bin_path, void* out, size_t size);
