// A workstation's login over the session protocol, for the demo and for
// trying a running daemon by hand:
//
//   vk-persona-client [--server IP[:PORT]] [--fw IP] [--version N] [--many]
//                     [--method N] --user NAME --password TEXT
//
// It fetches the daemon's public key, sends one session request (version 2
// form for a version of 2 or more, else the older single- or multi-user
// form), and prints the reply's type and result code ("sessao_ok"), the user
// name and user number it carries.  Exit status 0 when the session was
// established, 1 for any other answer, 2 for a usage error, 3 when no sound
// answer came.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "client/personaclient.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vk-persona-client [--server IP[:PORT]] [--fw IP] [--version N] [--many] [--method N]\n"
               "                         --user NAME --password TEXT\n");
  return 2;
}

bool parse_server(const std::string& s, sockaddr_in* out) {
  const size_t colon = s.find(':');
  const std::string ip = s.substr(0, colon);
  out->sin_family = AF_INET;
  out->sin_port = htons(1022);
  if (colon != std::string::npos) {
    const long port = std::strtol(s.c_str() + colon + 1, nullptr, 10);
    if (port <= 0 || port > 65535) return false;
    out->sin_port = htons(static_cast<uint16_t>(port));
  }
  return inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in server{};
  parse_server("127.0.0.1", &server);
  in_addr fw{};
  bool fw_given = false;
  int version = 2, method = 0;
  bool many = false;
  PersonaLogin login;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--many") {
      many = true;
    } else if (!has_value) {
      return usage();
    } else if (a == "--server") {
      if (!parse_server(argv[++i], &server)) return usage();
    } else if (a == "--fw") {
      if (inet_pton(AF_INET, argv[++i], &fw) != 1) return usage();
      fw_given = true;
    } else if (a == "--version") {
      version = std::atoi(argv[++i]);
    } else if (a == "--method") {
      method = std::atoi(argv[++i]);
    } else if (a == "--user") {
      login.user = argv[++i];
    } else if (a == "--password") {
      login.password = argv[++i];
    } else {
      return usage();
    }
  }
  if (login.user.empty() || version < 0 || version > 255 || method < 0 || method > 255) return usage();
  login.method = static_cast<vku8>(method);
  std::random_device rd;
  for (vku8& b : login.key) b = static_cast<vku8>(rd());
  for (vku8& b : login.iv) b = static_cast<vku8>(rd());

  PersonaClient client(server, fw_given ? fw.s_addr : server.sin_addr.s_addr, static_cast<vku8>(version));
  if (!client.ok()) {
    std::fprintf(stderr, "vk-persona-client: no socket or no Blowfish in the crypto library\n");
    return 3;
  }
  if (client.fetch_key(5000) != 0) {
    std::fprintf(stderr, "vk-persona-client: no sound public key from the daemon\n");
    return 3;
  }
  const vku8 tipo = version >= 2 ? 20 : many ? 13 : 3;
  if (client.send(tipo, client.session_payload(tipo, login, many)) != 0) {
    std::fprintf(stderr, "vk-persona-client: the request could not be sent\n");
    return 3;
  }
  PersonaReply reply;
  PersonaSession session;
  if (client.receive(&reply, 30000) != 0 || client.open_session_reply(reply, login, many, &session) != 0) {
    std::fprintf(stderr, "vk-persona-client: no sound session reply\n");
    return 3;
  }
  std::printf("reply %u sessao_ok %u nome \"%s\" user_num %u time_ping %u\n", reply.tipo, session.sessao_ok,
              session.nome.c_str(), ntohl(session.user_num), session.time_ping);
  return session.sessao_ok == 0 ? 0 : 1;
}
