// The merge of two entity documents sorted by name into one, still sorted,
// done on the documents: every entity element is copied unchanged.
#pragma once

#include <string>

// Merges the two documents; -1 (NULL text, length 0) when either cannot be
// read or lacks `n_entity`, or the output cannot be built.  The text is a new
// NUL-terminated buffer released with free().  Entities of equal names both
// reach the output, the first document's first.
int merge_entities(char** text, int* len, const char* first, int first_len, const char* second, int second_len);

// The same, raising the XML reader's and writer's exceptions.
std::string _merge_entities(const char* first, int first_len, const char* second, int second_len);
