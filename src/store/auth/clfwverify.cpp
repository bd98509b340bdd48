#include "store/auth/clfwverify.h"

#include <csignal>
#include <string>

#include "runtime/sys/vkpidfile.h"

int clfwverify_avisa_auth_local() { return send_signal(vk_pid_file_path("fwverifyd").c_str(), SIGUSR1); }
