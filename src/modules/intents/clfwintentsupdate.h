// The client of fwobjsyncd, which keeps the firewall's internal entities
// (the built-in objects such as search-pattern lists) up to date: start an
// update now, read its progress, the updater's information file, and the
// internal entities themselves.
#pragma once

#include <cstddef>
#include <string>

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

constexpr const char* kIntEntsFile = "/vekmar/config/firewall/internal_ents/pat_search_ents.xml";
constexpr const char* kIntEntsInfoFile = "/vekmar/config/firewall/internal_ents_update.info";

namespace FwInternalEnts {

enum UpdateStatus : vki32 {
  None = 0,
  RequestInProgress = 1,
  InstallingUpdates = 2,
  AlreadyUpdated = 3,
  ErrorUpdating = 4,
};

// What fwobjsyncd keeps in the segment of its program file.
struct UpdateProgress {
  UpdateStatus status;

  // <data><UpdateProgress><status>N</status></UpdateProgress></data>.
  // Throws when the document cannot be built.
  std::string asXML() const;
};
static_assert(sizeof(UpdateProgress) == 4);

}  // namespace FwInternalEnts

// SIGUSR1 to fwobjsyncd: 0 (also for a pid file naming nobody), 1 when its
// pid file cannot be opened.
int clfwintentsupdate_force_req_now();

// The update's progress as XML: a new text (free()) and its length.  0; -1
// the updater keeps no segment; -2 it cannot be attached or the document
// not built.  No text on failure.
int clfwintentsupdate_get_status(char** text, size_t* len);

// The information file whole, a new buffer (free()) with a terminating zero
// that the length counts.  0; no file: no buffer, length 0 and 0; -1 it
// cannot be read.
int clfwintentsupdate_load_update_info(char** buf, size_t* len);
// Saves the information file atomically, mode 0600, root:daemon: 0 or -1.
int clfwintentsupdate_save_update_info(const char* buf, size_t len);

// The internal entities, a new array released with libera_entidade.  0; -1
// the file cannot be read; -3 the document does not unpack.  The outputs
// start as no array and 0.
int clfwintentsupdate_load_int_ents(Entity** ents, vki32* count);
