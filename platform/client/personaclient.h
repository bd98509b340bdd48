// A workstation client of the session daemon's UDP protocol, written from the
// protocol's byte layout alone with OpenSSL (EVP for MD5, Blowfish-CBC and raw
// RSA; BN for the numbers), so that tests and the demo check the daemon's
// units against a second, independent reading of the same bytes.
//
// It fetches and checks the daemon's public key, builds and encrypts session
// requests (versions 1 and 2, single- and multi-user), and opens the
// encrypted session replies.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/types/vktypes.h"

// One datagram from the daemon with a sound header.
struct PersonaReply {
  vku8 versao = 0;
  vku8 tipo = 0;
  vku32 ip_dst = 0;
  std::vector<vku8> payload;
};

// 0 and the reply when `len` bytes start with a 24-byte header whose digest
// covers them; -1 (out cleared) otherwise.
int persona_parse_reply(const vku8* data, size_t len, PersonaReply* out);

// The secret part of one session request, as the user and client chose it.
struct PersonaLogin {
  std::string user;      // up to 62 characters
  std::string password;  // up to 22 characters
  vku8 method = 0;
  vku32 ip_src = 0;  // network order; 0 for the sender's own address
  vku8 key[16] = {};
  vku8 iv[4] = {};
};

// A keep-alive, logout or port binding as the client fills it in.
struct PersonaControl {
  vku32 ip_src = 0;    // network order; 0 for the sender's own address
  vku32 seq = 0;       // host order
  vku32 user_num = 0;  // as the session reply gave it (network order); multi-user types only
  vku16 status = 0;    // host order; 0 in requests
};

// The client's security information of a version-2 request.
struct PersonaSecurity {
  std::vector<std::pair<vku32, vku32>> items;  // (id, state), at most 50
  std::string platform_text;
  vku32 platform = 0;
  vku64 os_ver = 0;
};

// A session reply once opened: the first L bytes decrypted, and the bytes
// after them as they travelled.
struct PersonaSession {
  size_t digest_len = 0;
  std::vector<vku8> plain;  // the whole payload, decrypted where it was encrypted
  vku16 time_ping = 0;      // host order
  vku8 sessao_ok = 0;
  std::string nome;
  vku32 user_num = 0;  // as sent
};

class PersonaClient {
 public:
  // `server`: where the daemon listens; `ip_dst`: the firewall address written
  // into every header (network order).
  PersonaClient(const sockaddr_in& server, vku32 ip_dst, vku8 versao = 2);
  ~PersonaClient();
  PersonaClient(const PersonaClient&) = delete;
  PersonaClient& operator=(const PersonaClient&) = delete;

  bool ok() const { return fd_ >= 0 && bf_ != nullptr; }
  sockaddr_in local() const;  // the client's own address and port
  // Sends from `a` from now on (before the first datagram): 0 or -1.  The
  // daemon keeps one pending request per source address, so clients that
  // log in side by side each need an address of their own.
  int bind_local(const sockaddr_in& a);
  void set_version(vku8 versao) { versao_ = versao; }

  // A datagram of type `tipo` with a correct header digest: 0 or -1.
  int send(vku8 tipo, const std::vector<vku8>& payload);
  int send_bytes(const std::vector<vku8>& dgram);
  // The next sound datagram within `timeout_ms`: 0, or -1 (nothing in time,
  // or only unsound datagrams).
  int receive(PersonaReply* out, int timeout_ms);

  // Asks for the public key and keeps it after checking the reply's type,
  // length and both digests and that e is 65537: 0 or -1.
  int fetch_key(int timeout_ms);
  const std::vector<vku8>& modulus_le() const { return n_le_; }

  // The 128-byte plaintext block of a login (its own digest filled in).
  static std::vector<vku8> login_block(const PersonaLogin& login);
  // The same block as an authenticator host relays it: its digest keyed
  // with the host's password before and after the 128 bytes.
  static std::vector<vku8> relayed_block(const PersonaLogin& login, const std::string& host_password);
  // The block encrypted with the fetched key (little-endian numbers), or
  // empty without a key or when the library fails.
  std::vector<vku8> encrypt_block(const std::vector<vku8>& plain) const;
  // The payload of a session request of type 3 or 13 (the block), or 20 (the
  // block, the security information under the login's key, `many`).
  std::vector<vku8> session_payload(vku8 tipo, const PersonaLogin& login, bool many,
                                    const PersonaSecurity& sec = {}) const;

  // The payload of a keep-alive or logout, types 5 and 6 (28 bytes) or 15
  // and 16 (32 bytes), its digest keyed with the session's secret (the
  // login's key).
  static std::vector<vku8> control_payload(vku8 tipo, const vku8 secret[16], const PersonaControl& c);
  // A port binding (type 18) of `port` (host order) and `protocol`.
  static std::vector<vku8> port_payload(const vku8 secret[16], const PersonaControl& c, vku16 port, vku8 protocol);
  // Reads the answer (type 7 or 17) to a request of `tipo`: 0 with its
  // fields when the daemon signed it with the secret, 1 with its fields when
  // it did not (an answer of status 1 echoes the request's digest), -1 for
  // another type or length.
  static int read_control_reply(const PersonaReply& r, vku8 tipo, const vku8 secret[16], PersonaControl* out);

  // Opens a session reply to `login`: checks its length for this client's
  // version and `many`, decrypts the whole blocks of the first L bytes and
  // checks the reply's digest and its binding to the request.  0 or -1.
  int open_session_reply(const PersonaReply& reply, const PersonaLogin& login, bool many, PersonaSession* out) const;

 private:
  sockaddr_in server_;
  vku32 ip_dst_;
  vku8 versao_;
  int fd_ = -1;
  void* libctx_ = nullptr;  // OSSL_LIB_CTX with the legacy provider, for Blowfish
  void* legacy_ = nullptr;  // OSSL_PROVIDER handles loaded into it
  void* default_ = nullptr;
  void* bf_ = nullptr;  // EVP_CIPHER BF-CBC
  std::vector<vku8> e_le_, n_le_;
};
