/*
 * Creates, changes and removes local accounts by running the system's own tools, and edits the
 * AllowUsers lines of the sshd configuration. Account calls check their arguments, build an
 * argument vector and go through run_words, which maps the runner's answers to one set of codes; a
 * password is hashed here before chpasswd gets it on its input. The SSH path reads the whole
 * configuration, edits it line by line in memory, lets sshd test a temporary copy, renames that
 * into place and restarts the daemon. Nothing is kept in memory between calls.
 */
#include "runtime/sys/vkuser.h"

#include <crypt.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"

namespace {

constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kChpasswd = "/usr/sbin/chpasswd";
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSshdRestart = "/etc/init.d/sshd";
constexpr const char* kSshdConfig = "/etc/ssh/sshd_config";
constexpr const char* kSaltChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
// The account tools wait for the password-file locks; a hung tool must not
// hold the configuration daemon for ever.
constexpr int kToolTimeoutMs = 120000;
constexpr size_t kMaxSshdConfig = 1024 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Null passes because the home is optional. A space or quote is refused: these are the characters
// that separate or delimit words in a command line.
bool valid_home(const char* home) {
  if (home == nullptr) return true;
  return std::strpbrk(home, " '\"") == nullptr;
}

bool missing(const char* s) { return s == nullptr || *s == '\0'; }

// The length the words would have as one command line.
bool fits_cmdline(const std::vector<std::string>& argv) {
  // Each word counts one separator, and the last one has none, hence the limit plus one. Words of
  // 100 and 154 characters make 101 + 155 = 256 and fit; 100 and 155 make 257 and do not.
  size_t len = 0;
  for (const auto& w : argv) len += w.size() + 1;
  return len <= VKUSER_CMDLINE_MAX + 1;
}

// Runs the words with their output discarded: the exit status, 1 when the
// program cannot be executed, or -5.
int run_words(const std::vector<std::string>& argv, const std::string* input) {
  VkRunRequest rq;
  rq.argv = argv;
  // The runner reads an empty list as "inherit ours": give the tools a fixed
  // minimal environment instead of the daemon's.
  rq.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  rq.capture = false;
  rq.timeout_ms = kToolTimeoutMs;
  if (input != nullptr) {
    rq.has_input = true;
    rq.input = *input;
  }
  int rc = vk_run(rq, nullptr);
  // Tested before the range check below, so a program that could not be started answers 1 and not
  // VKUSER_ERUN.
  if (rc == VK_RUN_NOT_STARTED) return 1;
  if (rc < 0 || rc == 127) return VKUSER_ERUN;
  return rc;
}

// Hashes the password and hands chpasswd a single "login:hash" line; -e tells it that the password
// is already encrypted. The login must have passed vkuser_valid_login, since a colon or line break
// in it would change the record. tool_failed is the caller's code for a failing tool, while a
// failed hash gives VKUSER_ECRYPT.
int set_password(const char* login, const char* password, int tool_failed) {
  char hash[VKUSER_HASH_SIZE];
  if (vkuser_hash_password(password, hash) != 0) return VKUSER_ECRYPT;
  std::string line = std::string(login) + ":" + hash + "\n";
  int rc = run_words({vk_root_path(kChpasswd), "-e"}, &line);
  explicit_bzero(hash, sizeof hash);
  explicit_bzero(line.data(), line.size());
  return rc == 0 ? VKUSER_OK : tool_failed;
}

int group_id(const char* name, gid_t* gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  for (;;) {
    int e = ::getgrnam_r(name, &gr, buf.data(), buf.size(), &found);
    // ERANGE means that the group entry does not fit the buffer. It doubles from 16 KiB up to 4
    // MiB; an entry too large even for that is reported like a missing group.
    if (e == ERANGE && buf.size() < (1U << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (e != 0 || found == nullptr) return -1;
    *gid = gr.gr_gid;
    return 0;
  }
}

}  // namespace

int vkuser_valid_login(const char* login) {
  if (login == nullptr || *login == '\0' || (*login >= '0' && *login <= '9')) return 0;
  size_t n = 0;
  for (const char* p = login; *p != '\0'; ++p, ++n) {
    char c = *p;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    // n is the index of the current character, so index 32 is the first one refused and 32
    // characters still pass.
    if (!ok || n >= VKUSER_LOGIN_MAX) return 0;
  }
  return 1;
}

int vkuser_generate_salt(char salt[VKUSER_SALT_SIZE]) {
  salt[0] = '\0';
  // Each byte picks one of the 64 characters; 256 is a multiple of 64, so
  // every character is equally likely.
  unsigned char bytes[16];
  // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until all
  // 16 are there.
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return VKUSER_ECRYPT;
    got += static_cast<size_t>(n);
  }
  // Layout of the 21 bytes: "$6$" at 0 to 2, the random characters at 3 to 18, the closing '$' at
  // 19 and the terminator at 20.
  std::memcpy(salt, "$6$", 3);
  for (size_t i = 0; i < sizeof bytes; ++i) salt[3 + i] = kSaltChars[bytes[i] % 64];
  salt[19] = '$';
  salt[20] = '\0';
  explicit_bzero(bytes, sizeof bytes);
  return VKUSER_OK;
}

int vkuser_hash_password(const char* password, char out[VKUSER_HASH_SIZE]) {
  out[0] = '\0';
  if (password == nullptr) return VKUSER_ECRYPT;
  char salt[VKUSER_SALT_SIZE];
  if (vkuser_generate_salt(salt) != VKUSER_OK) return VKUSER_ECRYPT;
  // crypt_r's work area holds traces of the password: wipe it on every path.
  auto wipe = [](crypt_data* d) {
    explicit_bzero(d, sizeof *d);
    delete d;
  };
  std::unique_ptr<crypt_data, decltype(wipe)> data(new crypt_data{}, wipe);
  // The result may lie inside the work area, so it has to be copied to out before data is wiped
  // and freed on return.
  const char* h = ::crypt_r(password, salt, data.get());
  // A failing crypt answers null or a text starting with '*'.
  if (h == nullptr || std::strncmp(h, salt, sizeof salt - 1) != 0) return VKUSER_ECRYPT;
  size_t len = std::strlen(h);
  if (len >= VKUSER_HASH_SIZE) return VKUSER_ECRYPT;
  // With only '$' and the salt alphabet allowed, the hash cannot hold a colon or line break that
  // would split the line set_password builds.
  for (size_t i = 0; i < len; ++i)
    if (h[i] != '$' && std::strchr(kSaltChars, h[i]) == nullptr) return VKUSER_ECRYPT;
  std::memcpy(out, h, len + 1);
  return VKUSER_OK;
}

int vkuseradd(const char* login, const char* password, const char* group, const char* home, int flags) {
  if (!vkuser_valid_login(login) || missing(password) || missing(group) || !valid_home(home)) return VKUSER_EARG;
  gid_t gid = 0;
  // The name is resolved here and useradd gets the number, so the group's text never reaches the
  // argument vector.
  if (group_id(group, &gid) != 0) return VKUSER_ENOGROUP;
  std::vector<std::string> argv = {vk_root_path(kUseradd), "-g", std::to_string(gid)};
  if ((flags & VKUSER_NO_HOME) != 0) argv.push_back("-M");
  if (!missing(home)) argv.insert(argv.end(), {"-d", home});
  argv.push_back(login);
  // Checked before the tool runs, so a refusal for length leaves the system unchanged.
  if (!fits_cmdline(argv)) return VKUSER_ECMDLINE;
  if (run_words(argv, nullptr) != 0) return VKUSER_EUSERADD;
  // The account stays when its password cannot be set; the caller decides.
  return set_password(login, password, VKUSER_EPASSWD) == VKUSER_OK ? VKUSER_OK : VKUSER_EPASSWD;
}

int vkusermod(const char* login, const char* password) {
  if (!vkuser_valid_login(login) || missing(password)) return VKUSER_EARG;
  return set_password(login, password, VKUSER_EUSERMOD);
}

int vkuserdel(const char* login, int flags) {
  if (!vkuser_valid_login(login)) return VKUSER_EARG;
  std::vector<std::string> argv = {vk_root_path(kUserdel)};
  if ((flags & VKUSER_FORCE) != 0) argv.push_back("-f");
  argv.push_back(login);
  if (!fits_cmdline(argv)) return VKUSER_ECMDLINE;
  return run_words(argv, nullptr) == 0 ? VKUSER_OK : VKUSER_EUSERDEL;
}

int vkuser_runcmd_array(const char* const* argv) {
  // An empty vector gets the same answer as a program that cannot be executed.
  if (argv == nullptr || argv[0] == nullptr) return 1;
  std::vector<std::string> words;
  for (const char* const* p = argv; *p != nullptr; ++p) words.emplace_back(*p);
  return run_words(words, nullptr);
}

int vkuser_split_cmd_line(const char* cmdline, std::vector<std::string>* words) {
  words->clear();
  if (cmdline == nullptr) return VKUSER_EARG;
  const char* p = cmdline;
  for (;;) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    // Tested only after the spaces are skipped and another word is certain, so trailing spaces
    // after the 63rd word do no harm.
    if (words->size() == VKUSER_MAX_WORDS) {
      words->clear();
      return VKUSER_ETOOMANY;
    }
    const char* start = p;
    const char* end;
    // A quote counts only as the first character of a word. The line: run 'a b' c"d e gives the
    // four words run, a b, c"d and e.
    if (*p == '\'' || *p == '"') {
      ++start;
      end = std::strchr(start, *p);
      if (end == nullptr) end = start + std::strlen(start);
      // Steps over the closing quote. When the quote was never closed, p stays on the terminator
      // so that the loop ends there.
      p = *end == '\0' ? end : end + 1;
    } else {
      end = p + std::strcspn(p, " ");
      p = end;
    }
    words->emplace_back(start, end);
  }
  return words->empty() ? VKUSER_EARG : VKUSER_OK;
}

int vkuser_runcmd(const char* cmdline) {
  std::vector<std::string> words;
  int rc = vkuser_split_cmd_line(cmdline, &words);
  // Split errors are negative and so cannot be mistaken for an exit status.
  if (rc != 0) return rc;
  return run_words(words, nullptr);
}

// ---------------------------------------------------------------------------
// The AllowUsers lines.

namespace {

// The pieces of one AllowUsers line. The views point into the configuration text, which must
// outlive the record.
struct AllowLine {
  std::string_view keyword;
  std::vector<std::string_view> names;
  std::string_view comment;  // from a word starting with '#' to the end
  size_t names_end = 0;      // offset just past the last name (or keyword)
};

// Splits `line` (no line break) when its first word is AllowUsers.
bool parse_allow_line(std::string_view line, bool allow_indent, AllowLine* al) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  // Editing depends on the direction: additions skip indented lines, removals take them too.
  if (i > 0 && !allow_indent) return false;
  *al = AllowLine{};
  bool first = true;
  while (i < line.size()) {
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    std::string_view word = line.substr(start, i - start);
    if (first) {
      if (word != "AllowUsers") return false;
      al->keyword = word;
      al->names_end = i;
      first = false;
    } else if (word.front() == '#') {
      al->comment = line.substr(start);
      break;
    } else {
      al->names.push_back(word);
      al->names_end = i;
    }
    while (i < line.size() && is_blank(line[i])) ++i;
  }
  return !first;
}

// The rest after the login must be empty or start with '@': for login ann, the words ann and
// ann@host match, while anna does not.
bool names_login(std::string_view word, std::string_view login) {
  if (!word.starts_with(login)) return false;
  return word.size() == login.size() || word[login.size()] == '@';
}

bool line_names(const AllowLine& al, std::string_view login) {
  for (auto w : al.names)
    if (names_login(w, login)) return true;
  return false;
}

// Keeps the line as it is up to its last name and rebuilds the rest with single spaces. Adding bob
// to "AllowUsers ann   # staff" gives "AllowUsers ann bob # staff"; blanks after the last name are
// dropped.
std::string added_line(std::string_view line, const AllowLine& al, std::string_view login) {
  std::string out(line.substr(0, al.names_end));
  out.append(" ").append(login);
  if (!al.comment.empty()) out.append(" ").append(al.comment);
  return out;
}

// -1 when no name would remain.
int removed_line(const AllowLine& al, std::string_view login, std::string* out) {
  std::string names;
  for (auto w : al.names)
    if (!names_login(w, login)) names.append(" ").append(w);
  if (names.empty()) return -1;
  *out = std::string(al.keyword) + names;
  if (!al.comment.empty()) out->append(" ").append(al.comment);
  return 0;
}

int edit_line(std::string_view line, std::string_view login, bool add, std::string* out) {
  AllowLine al;
  // One comparison serves both directions: a line that already names the login needs no addition,
  // and a line that does not name it needs no removal. Such lines are copied through unchanged.
  if (!parse_allow_line(line, !add, &al) || line_names(al, login) == add) {
    out->append(line);
    return 0;
  }
  if (add) {
    out->append(added_line(line, al, login));
    return 0;
  }
  std::string edited;
  if (removed_line(al, login, &edited) != 0) return -1;
  out->append(edited);
  return 0;
}

}  // namespace

// Copies the text line by line through edit_line. Without an AllowUsers line the result equals the
// input: none is created, because a first one would shut out every account it does not name.
int vkuser_allowusers_edit(std::string_view config, const char* login, bool add, std::string* out) {
  out->clear();
  if (!vkuser_valid_login(login)) return -1;
  std::string_view who(login);
  size_t pos = 0;
  while (pos < config.size()) {
    size_t nl = config.find('\n', pos);
    size_t end = nl == std::string_view::npos ? config.size() : nl;
    if (edit_line(config.substr(pos, end - pos), who, add, out) != 0) {
      // One refused line voids the whole edit, so the caller never sees a partly edited
      // configuration.
      out->clear();
      return -1;
    }
    // A last line without a line break stays without one, which lets an untouched text compare
    // equal to the original.
    if (nl == std::string_view::npos) break;
    out->push_back('\n');
    pos = nl + 1;
  }
  return 0;
}

namespace {

// Writes the edited configuration beside the real one, lets sshd check it and
// only then puts it in place.
int install_sshd_config(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  VkTempSave save;
  if (vk_tempsave_write(&save, path, text, st.st_mode & 07777, st.st_uid, st.st_gid) != 0) return -1;
  // The check runs on the temporary file while the live one is still in place. Any answer but 0, a
  // timeout included, drops the new text.
  if (run_words({vk_root_path(kSshd), "-t", "-f", save.temp}, nullptr) != 0) {
    vk_tempsave_discard(&save);
    return -1;
  }
  return vk_tempsave_commit(&save) == 0 ? 0 : -1;
}

int edit_sshd_access(const char* login, bool add) {
  if (!vkuser_valid_login(login)) return VKUSER_EARG;
  const int failed = add ? VKUSER_EENABLE : VKUSER_EDISABLE;
  std::string path = vk_root_path(kSshdConfig);
  std::string config, edited;
  // A configuration that is missing, unreadable or over the size limit ends the call before
  // anything is changed or restarted.
  if (vk_read_bounded(path, kMaxSshdConfig, &config) != 0) return failed;
  if (vkuser_allowusers_edit(config, login, add, &edited) != 0) return failed;
  if (edited != config && install_sshd_config(path, edited) != 0) return failed;
  return vkuser_notify_sshd();
}

}  // namespace

int vkuser_notify_sshd() {
  return run_words({vk_root_path(kSshdRestart), "restart"}, nullptr) == 0 ? VKUSER_OK : VKUSER_ERESTART;
}

int vkuser_enable_ssh(const char* login) { return edit_sshd_access(login, true); }

int vkuser_disable_ssh(const char* login) { return edit_sshd_access(login, false); }
