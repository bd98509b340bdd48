/*
 * Collects the files of an extraction as temporaries and then renames them all or removes them.
 * For each member open_parent comes first, as stage_file needs the directory it opens; stage_file
 * returns a descriptor for the content. files_ keeps the order of the moves, by_key_ finds a
 * target's place in it, and dirs_ remembers what the destructor has to undo.
 */
#include "runtime/zip/zipstage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

VkZipStage::VkZipStage(const char* base) : base_(base != nullptr ? base : "") {}

VkZipStage::~VkZipStage() {
  // commit sets this flag even when it fails, and it removes the unmoved temporaries itself, so
  // nothing is undone here after it.
  if (committed_) return;
  for (const Staged& f : files_) remove_temp(f);
  // Children before parents; a directory that is not empty stays.
  const std::string anchor = vkzip_split(base_.c_str(), "").anchor;
  // The entries are paths below the anchor, so the walk starts from the anchor and not from base_.
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    VkZipTarget t;
    if (vkzip_open_parent(anchor.c_str(), *it, false, &t) == 0) unlinkat(t.parent_fd, t.last.c_str(), AT_REMOVEDIR);
  }
}

std::string VkZipStage::key(const std::string& rel) const {
  VkZipPath path = vkzip_split(base_.c_str(), rel);
  std::string k;
  // Different spellings of one target get one key: "a//b" and "a/./b" both become "a/b".
  for (const std::string& d : path.dirs) k += d + "/";
  return k + path.last;
}

void VkZipStage::remove_temp(const Staged& f) const {
  VkZipTarget t;
  if (vkzip_open_parent(base_.c_str(), f.rel, false, &t) == 0) unlinkat(t.parent_fd, f.temp.c_str(), 0);
}

int VkZipStage::open_parent(const std::string& rel, bool create, VkZipTarget* t) {
  // A directory where a file of this extraction will land cannot be made:
  // the file's move into place would then fail.
  std::string below;
  for (const std::string& d : vkzip_split(base_.c_str(), rel).dirs) {
    below += below.empty() ? d : "/" + d;
    // With "a" staged as a file, a member "a/b" is refused here.
    if (by_key_.count(below) != 0) return -1;
  }
  return vkzip_open_parent(base_.c_str(), rel, create, t, &dirs_);
}

int VkZipStage::stage_file(const std::string& rel, const VkZipTarget& t, bool keep_existing) {
  const std::string k = key(rel);
  auto staged = by_key_.find(k);
  // A staged target is not yet at its final name, so fstatat cannot find it and the map must be
  // asked first.
  if (staged != by_key_.end() && keep_existing) return kSkip;
  struct stat st {};
  bool exists = fstatat(t.parent_fd, t.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return -1;
  if (exists && keep_existing) return kSkip;
  if (exists && !S_ISREG(st.st_mode)) return -1;

  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = ".vkzip." + std::to_string(getpid()) + "." + std::to_string(seq_++);
    // O_EXCL makes sure the file is new. A name already taken, such as ".vkzip.812.3", leads to
    // the next number, for at most 100 tries.
    fd = openat(t.parent_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  // Only root may give a file away; otherwise the replacement stays ours.
  if (exists && ((fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) || fchmod(fd, st.st_mode & 0770) != 0)) {
    close(fd);
    unlinkat(t.parent_fd, temp.c_str(), 0);
    return -1;
  }
  if (staged != by_key_.end()) {
    remove_temp(files_[staged->second]);
    // The entry keeps its index, so the target is still moved at the place where it was first
    // staged.
    files_[staged->second].temp = temp;
  } else {
    by_key_.emplace(k, files_.size());
    files_.push_back({rel, temp});
  }
  return fd;
}

int VkZipStage::commit() {
  committed_ = true;
  int rc = 0;
  for (const Staged& f : files_) {
    if (rc != 0) {
      remove_temp(f);
      continue;
    }
    VkZipTarget t;
    if (vkzip_open_parent(base_.c_str(), f.rel, false, &t) != 0 ||
        renameat(t.parent_fd, f.temp.c_str(), t.parent_fd, t.last.c_str()) != 0) {
      rc = -1;
      remove_temp(f);
    }
  }
  return rc;
}
