// The signature update package: a zip archive carrying the two built-in
// filter files in the encrypted file form, rewritten with them in plain form.
#include <minizip/zip.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "modules/bpf/clfwbpf.h"
#include "runtime/crypto/fwbff.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/zip/vkzip.h"

namespace {

// The position in this list also ties together the paths, names and entry details in
// clfwbpf_decrypt_updates.
constexpr const char* kEntries[] = {CLFWBPF_UPDATE_FILTERS, CLFWBPF_UPDATE_IDS_FILTERS};
constexpr int kNEntries = 2;

// Lets a unique_ptr close the archive on each way out of clfwbf_get_file_info.
struct UnzCloser {
  void operator()(unzFile f) const { unzClose(f); }
};

// The new archive, removed unless it was closed and put in place.
struct NewZip {
  std::string path;
  zipFile zf = nullptr;
  bool keep = false;
  // The archive is closed before its file is removed. Early returns in clfwbpf_decrypt_updates
  // rely on this to leave no half-made archive behind.
  ~NewZip() {
    if (zf != nullptr) zipClose(zf, nullptr);
    if (!keep) unlink(path.c_str());
  }
};

// The entry as it was: same name, date and attributes, deflated at the
// default level.
int add_plain_entry(zipFile zf, const char* name, const unz_file_info64& info, const char* data, int len) {
  zip_fileinfo zi{};
  zi.tmz_date.tm_sec = info.tmu_date.tm_sec;
  zi.tmz_date.tm_min = info.tmu_date.tm_min;
  zi.tmz_date.tm_hour = info.tmu_date.tm_hour;
  zi.tmz_date.tm_mday = info.tmu_date.tm_mday;
  zi.tmz_date.tm_mon = info.tmu_date.tm_mon;
  zi.tmz_date.tm_year = info.tmu_date.tm_year;
  // minizip uses dosDate when it is not zero and the separate date fields otherwise, so both are
  // carried over.
  zi.dosDate = info.dosDate;
  zi.internal_fa = info.internal_fa;
  zi.external_fa = info.external_fa;
  if (zipOpenNewFileInZip64(zf, name, &zi, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0) !=
      ZIP_OK)
    return -6;
  // An empty entry is still created, only without a write.
  const bool written = len == 0 || zipWriteInFileInZip(zf, data, static_cast<unsigned>(len)) == ZIP_OK;
  // The entry is closed even after a failed write; either failure gives -7.
  return zipCloseFileInZip(zf) == ZIP_OK && written ? 0 : -7;
}

// One entry out of the package, deciphered, into the new archive.
int copy_entry(const char* package, zipFile zf, const char* name, const unz_file_info64& info, const char* key) {
  const std::string temp = vk_root_path(CLFWBPF_UPDATE_ENTRY_TEMP);
  const VkZipLimits limits{CLFWBPF_UPDATE_MAX_ENTRY, CLFWBPF_UPDATE_MAX_ENTRY, VKZIP_DEFAULT_LIMITS.members};
  if (unzip_to_file(package, name, temp.c_str(), &limits) != 0) {
    // A failed extraction may leave part of the entry on disk.
    unlink(temp.c_str());
    return -4;
  }
  char* raw = nullptr;
  int len = 0;
  const int loaded = load_encrypted_file(temp.c_str(), &raw, &len, key);
  // Removed before the result is looked at, so the extracted entry goes away whether or not it
  // could be loaded.
  unlink(temp.c_str());
  if (loaded != 0) return -5;
  std::unique_ptr<char, decltype(&std::free)> plain(raw, &std::free);
  return add_plain_entry(zf, name, info, plain.get(), len);
}

}  // namespace

// `info` must have room for `size` records, filled in the order of `files`. On failure the records
// before the failing one are already written.
int clfwbf_get_file_info(const char* filename, unz_file_info64* info, const char* const* files, int size) {
  if (filename == nullptr || info == nullptr || files == nullptr || size < 0) return -1;
  std::unique_ptr<void, UnzCloser> uf(unzOpen64(filename));
  if (uf == nullptr) return -1;
  for (int i = 0; i < size; ++i) {
    // Only the part after the last '/' is looked up: "/a/b.dat" finds the entry "b.dat". A name
    // without a slash gives -2.
    const char* slash = files[i] != nullptr ? std::strrchr(files[i], '/') : nullptr;
    if (slash == nullptr) return -2;
    // The 1 asks for a case-sensitive match.
    if (unzLocateFile(uf.get(), slash + 1, 1) != UNZ_OK) return -3;
    if (unzGetCurrentFileInfo64(uf.get(), &info[i], nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return -4;
  }
  return 0;
}

// Builds the new archive beside the package and replaces the package only at the end, so a failure
// before the rename leaves the old one as it was.
int clfwbpf_decrypt_updates(const char* old_zip_fn, const char* key) {
  if (old_zip_fn == nullptr || key == nullptr) return -11;
  std::string paths[kNEntries];
  const char* files[kNEntries];
  for (int i = 0; i < kNEntries; ++i) {
    // The slash is there because clfwbf_get_file_info demands one. `files` points into these
    // strings, so they must outlive the call.
    paths[i] = std::string("/") + kEntries[i];
    files[i] = paths[i].c_str();
  }
  unz_file_info64 info[kNEntries] = {};
  // Both entries must be found before any new archive is created. Results -1 and -2 share the code
  // -11.
  switch (clfwbf_get_file_info(old_zip_fn, info, files, kNEntries)) {
    case 0:
      break;
    case -3:
      return -13;
    case -4:
      return -14;
    default:
      return -11;
  }
  NewZip out;
  // Set before the open, because the destructor removes this path even when the open fails.
  out.path = vk_root_path(CLFWBPF_UPDATE_ZIP_TEMP);
  out.zf = zipOpen64(out.path.c_str(), APPEND_STATUS_CREATE);
  if (out.zf == nullptr) return -2;
  for (int i = 0; i < kNEntries; ++i)
    if (const int r = copy_entry(old_zip_fn, out.zf, kEntries[i], info[i], key); r != 0) return r;
  const int closed = zipClose(out.zf, nullptr);
  // Cleared so that the destructor does not close the archive a second time.
  out.zf = nullptr;
  // Closing writes the archive's directory, so the rename is tried only after a good close.
  if (closed != ZIP_OK || safe_rename(out.path.c_str(), old_zip_fn) != 0) return -8;
  // Set last: until the rename succeeds, the destructor must still remove the temporary file.
  out.keep = true;
  return 0;
}
