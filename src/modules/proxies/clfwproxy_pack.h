// Packing a context list into a save's payload, shared by the units whose
// documents come from the record packers.
#pragma once

#include <string>

#include "records/engine/recdoc.h"

// Runs `pack(&text, &len)` and moves the text into `out`: true when the
// packer gave 0 (an empty list may give no text, which is an empty
// document); false otherwise.
template <typename Pack>
bool proxy_pack_into(std::string* out, Pack pack) {
  char* text = nullptr;
  int len = 0;
  const int rc = pack(&text, &len);
  const bool ok = rc == 0 && len >= 0 && (text != nullptr || len == 0);
  if (ok && len > 0) out->assign(text, static_cast<size_t>(len));
  if (text != nullptr) RecDoc::_xmlFree(text);
  return ok;
}
