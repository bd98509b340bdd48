// Local system accounts and their SSH access.  The captive-portal and
// single-sign-on units create their service accounts with these functions,
// remove them, and allow or forbid their SSH logins through the AllowUsers
// lines of the sshd configuration.
//
// Every account tool runs by absolute path (under the sandbox root) with an
// argument vector, its output discarded, a fixed minimal environment and a
// time limit.  The password hash travels to the tool on standard input, never
// on a command line, where any local user could read it.
//
// The sshd configuration is read, edited and replaced without a lock: one
// caller at a time may change SSH access.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum {
  VKUSER_OK = 0,
  VKUSER_EARG = -1,       // login, group or password missing; login or home refused
  VKUSER_ENOGROUP = -2,   // the group is not in the group database
  VKUSER_EUSERADD = -3,   // useradd failed
  VKUSER_EPASSWD = -4,    // the password step after useradd failed (the account stays)
  VKUSER_ERUN = -5,       // the program ended by a signal, timed out or exited 127
  VKUSER_ECMDLINE = -6,   // the command line would be longer than 255 characters
  VKUSER_ECRYPT = -7,     // crypt gave no hash
  VKUSER_EUSERMOD = -8,   // setting the password failed
  VKUSER_EUSERDEL = -9,   // userdel failed
  VKUSER_EDISABLE = -10,  // the edit that removes a login failed
  VKUSER_ERESTART = -11,  // the sshd restart failed (the edit stays)
  VKUSER_EENABLE = -12,   // the edit that adds a login failed
  VKUSER_ETOOMANY = -13,  // the command line has more than 63 words
};

// Flags of vkuseradd and vkuserdel.
enum {
  VKUSER_NO_HOME = 0x1,  // useradd -M: do not create the home directory
  VKUSER_FORCE = 0x2,    // userdel -f
};

constexpr size_t VKUSER_CMDLINE_MAX = 255;
constexpr size_t VKUSER_MAX_WORDS = 63;
constexpr size_t VKUSER_LOGIN_MAX = 32;
// "$6$", 16 salt characters, "$" and the terminator.
constexpr size_t VKUSER_SALT_SIZE = 21;
// Room for the whole SHA-512 crypt text and its terminator.
constexpr size_t VKUSER_HASH_SIZE = 128;

// Creates the account in `group` (by name), with `home` when not empty, then
// sets its password.  Codes 0, -1, -2, -3, -4, -6.
int vkuseradd(const char* login, const char* password, const char* group, const char* home, int flags);
// Sets the password of an existing account.  Codes 0, -1, -6, -7, -8.
int vkusermod(const char* login, const char* password);
// Removes the account (its home directory stays).  Codes 0, -1, -6, -9.
int vkuserdel(const char* login, int flags);

// Adds the login to, or removes it from, the AllowUsers lines of
// /etc/ssh/sshd_config, checks the result with `sshd -t`, installs it
// atomically (mode and owner kept) and restarts sshd.  A login already on the
// line, or absent from it, leaves the file as it is and still restarts sshd.
// Codes 0, -1, -11 and -12 (enable) or -10 (disable).
int vkuser_enable_ssh(const char* login);
int vkuser_disable_ssh(const char* login);
// Restarts sshd: 0 or -11.
int vkuser_notify_sshd();

// Splits the command line into words and runs it as vkuser_runcmd_array
// does: the exit status 0 to 255; -1 empty command; -5; -13.
int vkuser_runcmd(const char* cmdline);
// Runs argv[0] (an absolute path; no search) with the words up to the first
// null: the exit status 0 to 255; 1 when the program cannot be executed; -5
// when it was killed, timed out or exited 127.
int vkuser_runcmd_array(const char* const* argv);

// Building blocks, public for their tests.

// 1 when `login` is 1 to 32 letters, digits or '_', the first not a digit.
int vkuser_valid_login(const char* login);

// Words of a command line: separated by runs of spaces; a word that begins
// with ' or " runs to the next same quote (both removed), or to the end of the
// line.  No escapes, no expansion.  0; -1 no words; -13 more than 63 words.
int vkuser_split_cmd_line(const char* cmdline, std::vector<std::string>* words);

// "$6$", 16 characters of ./0-9A-Za-z drawn from the kernel's random source,
// and "$".  The process's random() is left alone.  0, or -7 with `salt`
// empty when the kernel gives no random bytes.
int vkuser_generate_salt(char salt[VKUSER_SALT_SIZE]);
// SHA-512 crypt of `password` with a fresh salt: 0, or -7 with `out` empty.
int vkuser_hash_password(const char* password, char out[VKUSER_HASH_SIZE]);

// The AllowUsers edit on the text of an sshd configuration.  A line whose
// first blank-separated word is AllowUsers (at the start of the line when
// adding; after optional blanks when removing) names the login when one of
// its words is the login or begins with the login and '@'.  Adding appends
// the login to every such line that does not name it (before a trailing
// comment); removing drops every word that names it, and the line's leading
// blanks.  Other lines stay byte for byte.  0, or -1 when removing would
// leave an AllowUsers line without names (sshd refuses such a line, and
// dropping it would let every account in) or the login is refused.
int vkuser_allowusers_edit(std::string_view config, const char* login, bool add, std::string* out);
