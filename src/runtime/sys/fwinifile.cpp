#include "runtime/sys/fwinifile.h"
#include "runtime/sys/vkfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

// ---------------------------------------------------------------- nodes

char* copy_text(char* at, std::string_view text) {
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  return at;
}

fwini_tag* new_tag(std::string_view name) {
  void* mem = std::malloc(sizeof(fwini_tag) + name.size() + 1);
  if (mem == nullptr) return nullptr;
  auto* t = static_cast<fwini_tag*>(mem);
  t->p_next = nullptr;
  t->p_vals = nullptr;
  t->name = copy_text(reinterpret_cast<char*>(t + 1), name);
  return t;
}

fwini_value* new_value(std::string_view name, std::string_view value) {
  void* mem = std::malloc(sizeof(fwini_value) + name.size() + 1 + value.size() + 1);
  if (mem == nullptr) return nullptr;
  auto* v = static_cast<fwini_value*>(mem);
  v->p_next = nullptr;
  v->name = copy_text(reinterpret_cast<char*>(v + 1), name);
  v->value = copy_text(v->name + name.size() + 1, value);
  return v;
}

void free_values(fwini_value* v) {
  while (v != nullptr) {
    fwini_value* next = v->p_next;
    std::free(v);
    v = next;
  }
}

struct NodeFree {
  void operator()(void* p) const { std::free(p); }
};

// The link that points at the first section named `tag` (at the list's end
// when there is none).
fwini_tag** find_tag_link(fwini_tag** list, const char* tag) {
  while (*list != nullptr && std::strcmp((*list)->name, tag) != 0) list = &(*list)->p_next;
  return list;
}

fwini_value** find_value_link(fwini_value** vals, const char* name) {
  while (*vals != nullptr && std::strcmp((*vals)->name, name) != 0) vals = &(*vals)->p_next;
  return vals;
}

const fwini_value* find_value(const fwini_tag* list, const char* tag, const char* name) {
  if (tag == nullptr || name == nullptr) return nullptr;
  if (strnlen(tag, kFwiniMaxLine + 1) > kFwiniMaxLine || strnlen(name, kFwiniMaxLine + 1) > kFwiniMaxLine)
    return nullptr;
  while (list != nullptr && std::strcmp(list->name, tag) != 0) list = list->p_next;
  if (list == nullptr) return nullptr;
  const fwini_value* v = list->p_vals;
  while (v != nullptr && std::strcmp(v->name, name) != 0) v = v->p_next;
  return v;
}

// ---------------------------------------------------------------- numbers

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal number at the start of `text` after optional blanks and a sign;
// the rest is ignored.  False when there is none or it is out of range.
bool parse_decimal(std::string_view text, vki64 lo, vki64 hi, vki64* out) {
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  vku64 magnitude = 0;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), magnitude);
  if (ec != std::errc() || end == text.data() + i) return false;
  const vku64 limit = negative ? static_cast<vku64>(-(lo + 1)) + 1 : static_cast<vku64>(hi);
  if (magnitude > limit) return false;
  *out = negative ? static_cast<vki64>(0 - magnitude) : static_cast<vki64>(magnitude);
  return true;
}

int get_number(const fwini_tag* list, const char* tag, const char* name, vki64 lo, vki64 hi, vki64* out) {
  const char* text = fwini_get_val(list, tag, name);
  if (text == nullptr || text[0] == '\0' || !parse_decimal(text, lo, hi, out)) return FWINI_NOT_FOUND;
  return FWINI_OK;
}

template <typename T>
std::string decimal(T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// ---------------------------------------------------------------- reading

// Why a line could not be taken as a line.
enum class LineRead { kLine, kEnd, kTooLong, kZeroByte, kIoError };

// Reads one line with its end into `buf` (kFwiniMaxLine + 1 bytes) and
// terminates it.  A longer line, or one holding a zero byte, is refused.
LineRead read_line(FILE* f, char* buf, size_t* len) {
  size_t n = 0;
  bool zero = false;
  int c;
  while ((c = getc_unlocked(f)) != EOF) {
    if (n == static_cast<size_t>(kFwiniMaxLine)) return LineRead::kTooLong;
    buf[n++] = static_cast<char>(c);
    zero = zero || c == '\0';
    if (c == '\n') break;
  }
  if (ferror(f)) return LineRead::kIoError;
  if (n == 0) return LineRead::kEnd;
  buf[n] = '\0';
  *len = n;
  return zero ? LineRead::kZeroByte : LineRead::kLine;
}

std::string_view trim_line(const char* line, size_t len) {
  std::string_view s(line, len);
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r\n");
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return {};
  return s.substr(b, e + 1 - b);
}

// Builds the list while lines are read: appends keep file order.
struct ListBuilder {
  fwini_tag** head;
  fwini_tag* tail = nullptr;
  fwini_value* tail_val = nullptr;

  bool add_tag(std::string_view name) {
    fwini_tag* t = new_tag(name);
    if (t == nullptr) return false;
    (tail != nullptr ? tail->p_next : *head) = t;
    tail = t;
    tail_val = nullptr;
    return true;
  }
  bool add_value(std::string_view name, std::string_view value) {
    fwini_value* v = new_value(name, value);
    if (v == nullptr) return false;
    (tail_val != nullptr ? tail_val->p_next : tail->p_vals) = v;
    tail_val = v;
    return true;
  }
};

// 0 taken, 1 syntax error, FWINI_ERR_NO_MEMORY.
int parse_line(std::string_view line, ListBuilder& out) {
  if (line.empty() || line[0] == '#') return 0;
  size_t kind = line.find_first_of("[=");
  if (kind == std::string_view::npos) return 1;
  if (line[kind] == '[') {
    size_t close = line.find(']', kind + 1);
    if (close == std::string_view::npos) return 1;
    return out.add_tag(line.substr(kind + 1, close - kind - 1)) ? 0 : FWINI_ERR_NO_MEMORY;
  }
  if (out.tail == nullptr) return 1;
  std::string_view name = line.substr(0, kind);
  name = name.substr(0, name.find_last_not_of(" \t") + 1);  // npos + 1 == 0: empty
  std::string_view value = line.substr(kind + 1);
  size_t b = value.find_first_not_of(" \t");
  value = b == std::string_view::npos ? std::string_view() : value.substr(b);
  return out.add_value(name, value) ? 0 : FWINI_ERR_NO_MEMORY;
}

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

int read_lines(FILE* f, ListBuilder& out) {
  std::unique_ptr<char, NodeFree> buf(static_cast<char*>(std::malloc(kFwiniMaxLine + 1)));
  if (!buf) return FWINI_ERR_NO_MEMORY;
  for (int lineno = 1;; ++lineno) {
    if (lineno == INT_MAX) return lineno;  // no count left to name a later line
    size_t len = 0;
    switch (read_line(f, buf.get(), &len)) {
      case LineRead::kEnd:
        return *out.head == nullptr ? FWINI_ERR_NO_SECTION : FWINI_OK;
      case LineRead::kIoError:
        return FWINI_ERR_IO;
      case LineRead::kTooLong:
      case LineRead::kZeroByte:
        return lineno;
      case LineRead::kLine:
        break;
    }
    int rc = parse_line(trim_line(buf.get(), len), out);
    if (rc == 1) return lineno;
    if (rc != 0) return rc;
  }
}

// ---------------------------------------------------------------- writing

// The texts of a line must not break it and the line must fit the reader.
bool line_ok(std::string_view a, std::string_view b, size_t extra) {
  if (a.find_first_of("\r\n") != std::string_view::npos || b.find_first_of("\r\n") != std::string_view::npos)
    return false;
  return a.size() + b.size() + extra <= static_cast<size_t>(kFwiniMaxLine);
}

// A section name ends at the first "]" when read back.
bool tag_line_ok(std::string_view tag) {
  return tag.find(']') == std::string_view::npos && line_ok(tag, {}, 3);  // "[" tag "]\n"
}

// A pair's name must come back as the same name: the reader drops blanks
// around it, takes a line starting with "#" as a comment, and cuts the line
// at its first "[" or "=".  A leading ";" starts a comment for other readers
// of these files.
bool pair_name_ok(std::string_view name) {
  if (name.empty()) return true;  // read back from a line starting with "="
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (name.front() == ';' || name.front() == '#' || blank(name.front()) || blank(name.back())) return false;
  return name.find_first_of("[=") == std::string_view::npos;
}

bool pair_line_ok(std::string_view n, std::string_view v) {  // n " = " v "\n"
  return pair_name_ok(n) && line_ok(n, v, 4);
}

// FWINI_OK with the file's text, or FWINI_ERR_BAD_TEXT / FWINI_ERR_NO_MEMORY.
int render(const fwini_tag* list, std::string* text) {
  try {
    for (const fwini_tag* t = list; t != nullptr; t = t->p_next) {
      if (!tag_line_ok(t->name)) return FWINI_ERR_BAD_TEXT;
      text->append("[").append(t->name).append("]\n");
      for (const fwini_value* v = t->p_vals; v != nullptr; v = v->p_next) {
        if (!pair_line_ok(v->name, v->value)) return FWINI_ERR_BAD_TEXT;
        text->append(v->name).append(" = ").append(v->value).append("\n");
      }
      text->append("\n");
    }
  } catch (const std::bad_alloc&) {
    return FWINI_ERR_NO_MEMORY;
  }
  return FWINI_OK;
}

// A new file beside `path` (created exclusively, 0666 less the umask, like
// the file it replaces would be); -1 when none could be made.
int create_temp(const std::string& path, std::string* tmp) {
  const auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 64; ++attempt) {
    *tmp = path + ".tmp." + decimal(getpid()) + "." + decimal(seed + static_cast<unsigned>(attempt) * 7919u);
    int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void sync_parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the file itself is already synced
  ::close(fd);
}

// Writes `text` to the temporary file and moves it over `path`.
int replace_file(const std::string& path, const std::string& text) {
  std::string tmp;
  int fd = create_temp(path, &tmp);
  if (fd < 0) return FWINI_ERR_OPEN;
  struct stat old;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    // The replacement keeps the old file's mode and, where we may, its owner.
    ::fchmod(fd, old.st_mode & 07777);
    // Only root may give a file away; otherwise the new one stays ours.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) errno = 0;
  }
  bool ok = vk_write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
    sync_parent_dir(path);
    return FWINI_OK;
  }
  ::unlink(tmp.c_str());
  return FWINI_ERR_IO;
}

}  // namespace

// ---------------------------------------------------------------- interface

int fwini_read_file(const char* path, fwini_tag** list) {
  *list = nullptr;
  std::unique_ptr<FILE, FileClose> f(std::fopen(path, "re"));
  if (!f) return FWINI_ERR_OPEN;
  ListBuilder out{list};
  return read_lines(f.get(), out);
}

int fwini_write_file(const char* path, const fwini_tag* list) {
  std::string text;
  int rc = render(list, &text);
  if (rc != FWINI_OK) return rc;
  try {
    return replace_file(path, text);
  } catch (const std::bad_alloc&) {
    return FWINI_ERR_NO_MEMORY;
  }
}

const char* fwini_get_val(const fwini_tag* list, const char* tag, const char* name) {
  const fwini_value* v = find_value(list, tag, name);
  return v != nullptr ? v->value : nullptr;
}

int fwini_get_val_int(const fwini_tag* list, const char* tag, const char* name, int* out) {
  vki64 v = 0;
  int rc = get_number(list, tag, name, INT32_MIN, INT32_MAX, &v);
  if (rc == FWINI_OK) *out = static_cast<int>(v);
  return rc;
}

int fwini_get_val_long(const fwini_tag* list, const char* tag, const char* name, vki64* out) {
  return get_number(list, tag, name, INT64_MIN, INT64_MAX, out);
}

int fwini_get_val_int_array(const fwini_tag* list, const char* tag, const char* name, int** out, int* count) {
  *out = nullptr;
  *count = 0;
  const char* text = fwini_get_val(list, tag, name);
  if (text == nullptr || text[0] == '\0') return FWINI_NOT_FOUND;
  std::string_view all(text);
  // Items are at most one per comma, so the array is sized before it is filled.
  size_t items = 1;
  for (char c : all) items += c == ',';
  int* arr = static_cast<int*>(std::malloc(items * sizeof(int)));
  if (arr == nullptr) return FWINI_ERR_NO_MEMORY;
  int n = 0;
  for (size_t i = 0; i <= all.size();) {
    size_t end = all.find(',', i);
    if (end == std::string_view::npos) end = all.size();
    if (end > i) {
      vki64 v = 0;
      arr[n++] = parse_decimal(all.substr(i, end - i), INT32_MIN, INT32_MAX, &v) ? static_cast<int>(v) : 0;
    }
    i = end + 1;
  }
  *out = arr;
  *count = n;
  return FWINI_OK;
}

int fwini_set_val(fwini_tag** list, const char* tag, const char* name, const char* val) {
  if (tag == nullptr || name == nullptr || val == nullptr) return FWINI_ERR_BAD_TEXT;
  if (!tag_line_ok(tag) || !pair_line_ok(name, val)) return FWINI_ERR_BAD_TEXT;
  // Both nodes are made before anything is removed, so a shortage of memory
  // never costs the old value.
  std::unique_ptr<fwini_value, NodeFree> pair(new_value(name, val));
  std::unique_ptr<fwini_tag, NodeFree> section(new_tag(tag));
  if (!pair || !section) return FWINI_ERR_NO_MEMORY;
  fwini_del_val(list, tag, name);
  fwini_tag* t = *find_tag_link(list, tag);
  if (t == nullptr) {
    t = section.release();
    t->p_next = *list;
    *list = t;
  }
  if (*find_value_link(&t->p_vals, name) != nullptr) return FWINI_DUPLICATE;
  pair->p_next = t->p_vals;
  t->p_vals = pair.release();
  return FWINI_OK;
}

int fwini_set_val_int(fwini_tag** list, const char* tag, const char* name, int val) {
  return fwini_set_val(list, tag, name, decimal(val).c_str());
}

int fwini_set_val_long(fwini_tag** list, const char* tag, const char* name, vki64 val) {
  return fwini_set_val(list, tag, name, decimal(val).c_str());
}

int fwini_set_val_int_array(fwini_tag** list, const char* tag, const char* name, const int* vals, int count) {
  std::string text;
  try {
    for (int i = 0; vals != nullptr && i < count; ++i) text.append(i > 0 ? ", " : "").append(decimal(vals[i]));
  } catch (const std::bad_alloc&) {
    return FWINI_ERR_NO_MEMORY;
  }
  return fwini_set_val(list, tag, name, text.c_str());
}

int fwini_del_val(fwini_tag** list, const char* tag, const char* name) {
  fwini_tag** tlink = find_tag_link(list, tag);
  if (*tlink == nullptr) return FWINI_NOT_FOUND;
  fwini_tag* t = *tlink;
  fwini_value** vlink = find_value_link(&t->p_vals, name);
  if (*vlink == nullptr) return FWINI_NOT_FOUND;
  fwini_value* v = *vlink;
  *vlink = v->p_next;
  std::free(v);
  if (t->p_vals == nullptr) {
    *tlink = t->p_next;
    std::free(t);
  }
  return FWINI_OK;
}

int fwini_del_tag(fwini_tag** list, const char* tag) {
  fwini_tag** tlink = find_tag_link(list, tag);
  if (*tlink == nullptr) return FWINI_NOT_FOUND;
  fwini_tag* t = *tlink;
  *tlink = t->p_next;
  free_values(t->p_vals);
  std::free(t);
  return FWINI_OK;
}

void fwini_destroy_tags(fwini_tag** list) {
  while (*list != nullptr) {
    fwini_tag* next = (*list)->p_next;
    free_values((*list)->p_vals);
    std::free(*list);
    *list = next;
  }
}
