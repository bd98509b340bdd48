// Every path of the system's own files, sockets, devices and spool folders,
// and every outside program run by absolute path, is built here.  When the
// environment variable VEKMAR_ROOT is set and not empty it is put in front of
// the path, so that a test, a benchmark or the demo runs the whole system
// inside a directory of its own.  Unset, paths are exactly the system's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The current root ("" when unset).  Read on every call, so a test can set it.
std::string vk_root();

// `path` under the root.  A relative path is returned unchanged.
std::string vk_root_path(std::string_view path);

// The same into a fixed buffer: 0 on success, -1 when it does not fit (the
// buffer then holds an empty text).
int vk_root_path_buf(const char* path, char* out, size_t out_size);
