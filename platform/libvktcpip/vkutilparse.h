// The KEY=value files of the TCP/IP configuration library in memory: the
// reader and the writer of vkutil_read_file and vkutil_save_file, on bytes.
#pragma once

#include <cstddef>
#include <string>

#include "store/vktcpip/vkutil.h"

// Longest file read.
enum { VKUTIL_MAX_FILE = 1 << 20 };

// `len` bytes into `list` (emptied first): 0; CANT_READ_FILE the text holds
// a zero byte or is longer than VKUTIL_MAX_FILE (the list then empty);
// MEMORY_ERROR (the list then empty).
int vkutil_parse_text(const char* text, size_t len, vkutil_list* list);

// The file's text for the list.
std::string vkutil_format(const vkutil_list* list);
