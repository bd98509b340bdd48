#include "modules/openvpn/clfwvpnlink.h"

#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkdir.h"
#include "runtime/sys/vkroot.h"
#include "runtime/zip/vkzip.h"
#include "runtime/zip/zippath.h"

namespace {

// Zip's "made by" host number of Unix: only then do the upper 16 bits of the
// external attributes hold the file's mode.
constexpr int kZipHostUnix = 3;

bool member_ok(const char* name, const unz_file_info64& info) {
  const std::string prefix = std::string(OPENVPN_ZIP_FOLDER) + "/";
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || vkzip_name_refused(name)) return false;
  if ((info.version >> 8) != kZipHostUnix) return true;
  const mode_t mode = static_cast<mode_t>(info.external_fa >> 16);
  const mode_t type = mode & S_IFMT;
  return type == 0 || type == S_IFREG || type == S_IFDIR;
}

// A fresh directory only root can enter, beside /etc/openvpn so that the
// final rename stays on one file system.
std::string make_stage() {
  std::string tmpl = vk_root_path("/etc/.openvpn_stage.XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// Puts the extracted tree in place of the live one: 0, or -1 with the live
// tree as it was.
int swap_in(const std::string& staged, const std::string& live, const std::string& old) {
  struct stat st {};
  if (lstat(staged.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  removePathRecursive(old.c_str());  // a left-over of an interrupted run
  const bool had_live = lstat(live.c_str(), &st) == 0;
  if (had_live && rename(live.c_str(), old.c_str()) != 0) return -1;
  if (rename(staged.c_str(), live.c_str()) != 0) {
    if (had_live) rename(old.c_str(), live.c_str());
    return -1;
  }
  if (had_live) removePathRecursive(old.c_str());
  return 0;
}

}  // namespace

int create_openvpn_dir_zip() {
  const std::string archive = vk_root_path(OPENVPN_CONF_ZIP);
  const std::string dir = vk_root_path(OPENVPN_CONF_DIR);
  void* ctx = nullptr;
  int rc = 0;
  if (initZipCtx(&ctx, archive.c_str()) != 0)
    rc = 1;
  else if (compactZipDir(ctx, dir.c_str(), OPENVPN_ZIP_FOLDER) != 0)
    rc = 2;
  else if (endZipFileWrapper(ctx) != 0)
    rc = 3;
  deleteZipFileWrapper(ctx);
  return rc;
}

int openvpn_zip_check(const char* archive) {
  zlib_filefunc64_def ff;
  vkzip_file_functions(&ff);
  unzFile uf = unzOpen2_64(archive, &ff);
  if (uf == nullptr) return -1;
  int rc = 0;
  for (int r = unzGoToFirstFile(uf); r == UNZ_OK; r = unzGoToNextFile(uf)) {
    char name[VKZIP_MAX_NAME];
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(uf, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        info.size_filename >= sizeof name) {
      rc = -1;
      break;
    }
    if (!member_ok(name, info)) {
      rc = -2;
      break;
    }
  }
  unzClose(uf);
  return rc;
}

int replace_openvpn_conf_dir(const char* archive) {
  struct stat st {};
  if (archive == nullptr || stat(archive, &st) != 0) return 1;
  int rc = 2;
  const std::string stage = make_stage();
  if (!stage.empty()) {
    if (openvpn_zip_check(archive) == 0 && unzipFileWrapper(archive, (stage + "/").c_str(), 0) == 0 &&
        swap_in(stage + "/" + OPENVPN_ZIP_FOLDER, vk_root_path(OPENVPN_CONF_DIR), vk_root_path(OPENVPN_OLD_DIR)) == 0) {
      unlink(vk_root_path(OPENVPN_EMPTY_MARK).c_str());
      rc = 0;
    }
    removePathRecursive(stage.c_str());
  }
  unlink(archive);
  return rc;
}
