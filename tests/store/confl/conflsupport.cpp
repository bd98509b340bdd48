/*
 * Forks a child that sends one datagram as an unprivileged user and turns its exit status into
 * true or false.
 */
#include "conflsupport.h"

#include <sys/wait.h>

bool send_as_nobody(const std::string& path, const void* p, size_t n) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    // The group goes first, since an unprivileged user may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(::send(s, p, n, 0) == static_cast<ssize_t>(n) ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
