// One extraction as a whole: every file goes first to a temporary file beside
// its target and is moved into place only when all members were extracted,
// so a failed or refused extraction leaves the destination as it was.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runtime/zip/zippath.h"

class VkZipStage {
 public:
  // All targets lie below `base` (see vkzip_open_parent); null is the
  // current directory.
  explicit VkZipStage(const char* base);
  // Removes what was staged and the directories made for it, unless
  // committed.
  ~VkZipStage();
  VkZipStage(const VkZipStage&) = delete;
  VkZipStage& operator=(const VkZipStage&) = delete;

  // Opens the directory that will hold base + rel, creating what is missing
  // (removed again when the stage is not committed).  0, or -1 when the path
  // is refused: a directory on it is missing, a link, or a file staged here.
  int open_parent(const std::string& rel, bool create, VkZipTarget* t);

  // A new temporary file for the target `rel`, reached through `t`.  The
  // descriptor; kSkip when `keep_existing` is set and the target exists or
  // was staged already; -1 when the target exists and is not a regular file,
  // or no temporary can be made.  An existing target's mode (less the bits
  // for others and the set-id bits) and owner go to its replacement; a new
  // one is 0600 less the umask.  A target staged again replaces the earlier
  // temporary.
  static constexpr int kSkip = -2;
  int stage_file(const std::string& rel, const VkZipTarget& t, bool keep_existing);

  // Moves every staged file into place in the order staged.  0, or -1 when a
  // move failed: the files moved before it stay, the others are removed.
  int commit();

 private:
  struct Staged {
    std::string rel;
    std::string temp;
  };
  std::string key(const std::string& rel) const;
  void remove_temp(const Staged& f) const;

  std::string base_;
  std::vector<Staged> files_;
  std::map<std::string, size_t> by_key_;  // the target's path below the anchor
  std::vector<std::string> dirs_;         // made here, below the anchor, parents first
  unsigned seq_ = 0;
  bool committed_ = false;
};
