// Plain gzip streams: a whole document compressed as one gzip stream with
// nothing in front of it, as the SMTP and SSL proxies keep their context
// files.  (The gzip container of save_gz_file/load_gz_file is another form:
// it puts the payload's length first.)
//
// The reader never trusts the file's own idea of its size: it inflates into
// a buffer that grows as the data comes and stops at the caller's bound, so
// a small file that inflates to gigabytes costs at most the bound.  A cut or
// damaged stream (bad CRC or length in the trailer) is an error, never a
// shorter document.  Like zlib's gzread, a file that is not gzip at all is
// read as it is.
//
// The writer replaces the file whole: the stream goes to a unique temporary
// file beside the target (so two saves never write into one temporary
// file), which gets its final mode and owner before it is renamed over the
// target.  A failure leaves the old file untouched.
#pragma once

#include <sys/types.h>

#include <cstddef>

enum {
  CLFWGZS_OK = 0,
  CLFWGZS_MISSING = 1,     // load: no file at the path
  CLFWGZS_OPEN = -1,       // load: not opened; save: the temporary file not created
  CLFWGZS_READ = -2,       // load: a read error, or cut or damaged gzip data
  CLFWGZS_TOO_LARGE = -3,  // load: the content is longer than the bound
  CLFWGZS_NO_MEMORY = -4,  // load: the buffer could not grow
  CLFWGZS_WRITE = -5,      // save: compressing, writing, syncing or setting mode or owner failed
  CLFWGZS_COMMIT = -6,     // save: the temporary file could not be renamed over the target
};

// Inflates the file at `path` into a new buffer (freed with free()) holding
// `*len` bytes and one zero byte past them; an empty content gives no buffer
// and length 0.  Content longer than `max_len` bytes is refused.  On any
// result but CLFWGZS_OK the caller holds no buffer and length 0.
int clfw_gzstream_load(const char* path, size_t max_len, char** buf, size_t* len);

// Saves `len` bytes of `data` (null only with length 0, which gives a valid
// empty stream) as a gzip stream at the default level over `path`, with the
// permission bits `mode` and, unless they are -1, the owner `uid` and group
// `gid`.  CLFWGZS_OK, CLFWGZS_OPEN, CLFWGZS_WRITE or CLFWGZS_COMMIT.
int clfw_gzstream_save(const char* path, const void* data, size_t len, mode_t mode, uid_t uid, gid_t gid);
