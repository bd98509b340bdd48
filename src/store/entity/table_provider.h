// A cached table of records kept by key, reloaded when its file changes.
// The table's reading, file, release and lookup are the subclass's; this
// template decides when to reload.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

template <typename TYPE, typename KEY>
class TableProvider {
 public:
  virtual ~TableProvider() = default;

  // Makes the table current: loads it on the first call and again whenever
  // the file has changed.  Throws std::runtime_error when the file's status
  // cannot be read or the table cannot be loaded (the table is then empty,
  // and the next call tries again).
  void checkReload() {
    const FileKey now = modified();
    if (loaded && now == lastKey) return;
    unload();
    load();
    lastKey = now;
    lastLoaded = now.mtim.tv_sec;
    loaded = true;
  }

  virtual TYPE* find(const KEY& key) const = 0;

 protected:
  // The file's identity as the reload sees it: the modification time to the
  // nanosecond, the inode and the size, so that two saves within one second
  // or a file replaced by another of the same time still count as a change.
  struct FileKey {
    timespec mtim{};
    ino_t ino = 0;
    off_t size = 0;
    bool operator==(const FileKey& o) const {
      return mtim.tv_sec == o.mtim.tv_sec && mtim.tv_nsec == o.mtim.tv_nsec && ino == o.ino && size == o.size;
    }
  };

  virtual void loadFromFile() = 0;
  virtual std::string getTableFileName() = 0;
  virtual void freeTable() {}

  // Read without following a link.
  FileKey modified() {
    struct stat st;
    const std::string path = getTableFileName();
    if (lstat(path.c_str(), &st) != 0)
      throw std::runtime_error(std::string("falha ao fazer stat na tabela: ") + std::strerror(errno));
    FileKey k;
    k.mtim = st.st_mtim;
    k.ino = st.st_ino;
    k.size = st.st_size;
    return k;
  }

  void load() {
    table = nullptr;
    count = 0;
    loadFromFile();
  }

  void unload() {
    if (table != nullptr) freeTable();
    table = nullptr;
    count = 0;
    loaded = false;
  }

  TYPE* table = nullptr;
  int count = 0;
  time_t lastLoaded = 0;  // seconds of the file's time at the last load; 0 before it

 private:
  FileKey lastKey;
  bool loaded = false;
};
