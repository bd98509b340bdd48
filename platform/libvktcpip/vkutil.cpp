/*
 * Turns KEY=value text into a linked list, changes entries in it and writes it back, reading
 * values as the shell would but running nothing. Each entry read keeps its raw line, so
 * assignments nobody changed are written back as they were; a changed entry loses that line and is
 * quoted anew. Lines that are neither plain assignments, blank nor comments are kept as comments.
 * Entries and their texts are allocated with malloc or calloc and belong to the list until
 * vkutil_free_list.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libvktcpip/vkutilparse.h"
#include "runtime/sys/vkfile.h"
#include "store/vktcpip/vktcpipt.h"

namespace {

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters that stand for themselves in an unquoted shell word, wherever
// they are in it.
bool is_plain(char c) { return is_name_char(c) || (c != '\0' && std::strchr("_.,:/@%+-=", c) != nullptr); }

bool is_shell_name(std::string_view key) {
  if (key.empty() || !is_name_start(key[0])) return false;
  for (char c : key)
    if (!is_name_char(c)) return false;
  return true;
}

// The double-quoted part starting after its quote at `i`: appended to `out`,
// `i` left after the closing quote; false for an open quote or an expansion.
bool read_double_quoted(std::string_view s, size_t& i, std::string& out) {
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') return true;
    // The value of an expansion is known only to a running shell, so the whole assignment is given
    // up.
    if (c == '$' || c == '`') return false;
    if (c == '\\') {
      if (i == s.size()) return false;
      const char n = s[i];
      if (n == '$' || n == '`' || n == '"' || n == '\\') {
        out += n;
        ++i;
        continue;
      }
    }
    // A backslash before any other character stays in the value, as in the shell: "a\b" keeps all
    // three characters.
    out += c;
  }
  return false;
}

// The value of an assignment line as the shell gives it, or nothing when the
// line is no plain assignment (a command, an expansion, an open quote).
std::optional<std::string> read_word(std::string_view s) {
  // Quoted and unquoted pieces that touch form one word: a'b c'"d" gives ab cd. An unquoted blank
  // ends it.
  std::string out;
  size_t i = 0;
  while (i < s.size() && !is_blank(s[i])) {
    const char c = s[i++];
    if (is_plain(c) || (c == '#' && i > 1)) {  // a comment starts only a word
      out += c;
    } else if (c == '\\') {
      if (i == s.size()) return std::nullopt;  // would join the next line
      out += s[i++];
    } else if (c == '\'') {
      const size_t end = s.find('\'', i);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(s.substr(i, end - i));
      i = end + 1;
    } else if (c == '"') {
      if (!read_double_quoted(s, i, out)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  while (i < s.size() && is_blank(s[i])) ++i;
  // Only blanks or a comment may follow the word. In `A=1 cmd` the shell would run a command with
  // A set for it, so that is no plain assignment.
  if (i < s.size() && s[i] != '#') return std::nullopt;
  return out;
}

// Writes a value so that read_word gives it back. Within single quotes nothing can be escaped, so
// a quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(std::string_view v) {
  bool plain = true;
  for (char c : v) plain = plain && is_plain(c);
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

char* dup(std::string_view s) {
  auto* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void free_tag(vkutil_tag* t) {
  std::free(t->key);
  std::free(t->value);
  std::free(t->line);
  std::free(t);
}

// Hands the entry over to the list. `first` and `last` must be both null or both set.
void append(vkutil_list* list, vkutil_tag* t) {
  t->next = nullptr;
  if (list->last != nullptr)
    list->last->next = t;
  else
    list->first = t;
  list->last = t;
}

// One line as an entry; null when memory runs out.
vkutil_tag* make_tag(std::string_view line) {
  // Zeroed memory lets free_tag take a half-built entry, and a null key marks an entry that is no
  // assignment.
  auto* t = static_cast<vkutil_tag*>(std::calloc(1, sizeof(vkutil_tag)));
  if (t == nullptr) return nullptr;
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  const size_t eq = line.find('=', i);
  std::optional<std::string> value;
  // The key runs from the first non-blank to the equals sign, so "A =1" and "export A=1" fail the
  // name check and are no assignments.
  if (eq != std::string_view::npos && is_shell_name(line.substr(i, eq - i))) value = read_word(line.substr(eq + 1));
  if (value) {
    t->key = dup(line.substr(i, eq - i));
    t->value = dup(*value);
    t->line = dup(line);
    if (t->key == nullptr || t->value == nullptr || t->line == nullptr) {
      free_tag(t);
      return nullptr;
    }
    return t;
  }
  // Any other line gets a # in front: "export A=1" becomes "#export A=1". The next read finds a
  // comment and adds no second one.
  const bool kept = i == line.size() || line[i] == '#';
  t->line = dup(kept ? std::string(line) : "#" + std::string(line));
  if (t->line == nullptr) {
    free_tag(t);
    return nullptr;
  }
  return t;
}

// When a key is assigned more than once the last one counts, as in the shell, so reading and
// changing both go to that entry.
vkutil_tag* find_last(const vkutil_list* list, const char* key) {
  vkutil_tag* found = nullptr;
  for (vkutil_tag* t = list->first; t != nullptr; t = t->next)
    if (t->key != nullptr && std::strcmp(t->key, key) == 0) found = t;
  return found;
}

}  // namespace

int vkutil_parse_text(const char* text, size_t len, vkutil_list* list) {
  // The old pointers are overwritten, not freed, so a used list must go through vkutil_free_list
  // first.
  list->first = list->last = nullptr;
  if (len > VKUTIL_MAX_FILE || (len > 0 && std::memchr(text, '\0', len) != nullptr)) return CANT_READ_FILE;
  std::string_view rest(text, len);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // A final line break adds no empty entry: "a\n" gives one entry, "a\n\nb" three.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    vkutil_tag* t = make_tag(line);
    if (t == nullptr) {
      vkutil_free_list(list);
      return MEMORY_ERROR;
    }
    append(list, t);
  }
  return 0;
}

std::string vkutil_format(const vkutil_list* list) {
  std::string out;
  for (const vkutil_tag* t = list->first; t != nullptr; t = t->next) {
    if (t->line != nullptr)
      out += t->line;
    else
      out += std::string(t->key) + "=" + quote(t->value);
    out += '\n';
  }
  return out;
}

int vkutil_read_file(const char* path, vkutil_list* list) {
  if (path == nullptr || list == nullptr) return INVALID_ARG;
  list->first = list->last = nullptr;
  struct stat st {};
  // Refuses directories, pipes and oversized files before anything is read; vkutil_parse_text
  // checks the length again on the bytes really read.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > VKUTIL_MAX_FILE) return CANT_READ_FILE;
  char* raw = nullptr;
  size_t len = 0;
  const int rc = read_all_file(path, &raw, &len);
  std::unique_ptr<char, decltype(&std::free)> buf(raw, &std::free);
  if (rc == -3) return MEMORY_ERROR;
  if (rc != 0) return CANT_READ_FILE;
  return vkutil_parse_text(buf.get(), len - 1, list);  // the count holds the added terminator
}

int vkutil_modify_tag(vkutil_list* list, const char* key, const char* value) {
  if (list == nullptr || key == nullptr || value == nullptr || !is_shell_name(key) ||
      std::strpbrk(value, "\r\n") != nullptr)
    return INVALID_ARG;
  // Copied before the list is touched, so running out of memory leaves the list as it was, and
  // `value` may be the pointer vkutil_get_tag returned.
  char* v = dup(value);
  if (v == nullptr) return MEMORY_ERROR;
  vkutil_tag* t = find_last(list, key);
  if (t == nullptr) {
    t = static_cast<vkutil_tag*>(std::calloc(1, sizeof(vkutil_tag)));
    if (t == nullptr || (t->key = dup(key)) == nullptr) {
      std::free(t);
      std::free(v);
      return MEMORY_ERROR;
    }
    append(list, t);
  }
  std::free(t->value);
  std::free(t->line);
  t->value = v;
  // Without its raw line the entry is written from key and value; a comment that followed the old
  // value is gone.
  t->line = nullptr;
  return 0;
}

// The text belongs to the list and ends when that key is changed or the list is freed.
const char* vkutil_get_tag(const vkutil_list* list, const char* key) {
  if (list == nullptr || key == nullptr) return nullptr;
  const vkutil_tag* t = find_last(list, key);
  return t != nullptr ? t->value : nullptr;
}

int vkutil_save_file(const char* path, const vkutil_list* list) {
  if (path == nullptr || list == nullptr) return INVALID_ARG;
  const std::string text = vkutil_format(list);
  return vk_save_file(path, text.data(), text.size(), 0644, nullptr, nullptr) == 0 ? 0 : CANT_SAVE_FILE;
}

void vkutil_free_list(vkutil_list* list) {
  if (list == nullptr) return;
  for (vkutil_tag* t = list->first; t != nullptr;) {
    vkutil_tag* next = t->next;
    free_tag(t);
    t = next;
  }
  list->first = list->last = nullptr;
}
