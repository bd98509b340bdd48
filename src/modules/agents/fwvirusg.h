// The packet layer of the antivirus agent (TCP port 1017): keys derived from
// the agent's password and from a session value, packets encrypted with
// Blowfish-CBC and authenticated with a keyed MD5, sequence numbers both
// ways, and the session opening.
#pragma once

#include <cstddef>

#include "runtime/crypto/fwbfish.h"
#include "runtime/sys/vksocket.h"
#include "runtime/types/vktypes.h"

constexpr vku16 VIRUS_PORT = 1017;
// Most data bytes (padding included) a packet buffer holds.
constexpr int VIRUS_MAX_DATA = 4096;
// Room the sender needs behind the data for the padding.
constexpr int VIRUS_MAX_PAD = 7;
// The wait of each read and send of a packet, in milliseconds.
constexpr int VIRUS_WAIT_MS = 60000;

// The one-byte constants of the key derivations, shared with the agent (the
// stand-in agent derives its keys from these same values).
constexpr vku8 VIRUS_KEY_CONST_PASSWORD = 0x3D;
constexpr vku8 VIRUS_KEY_CONST_CIPHER = 0x71;
constexpr vku8 VIRUS_KEY_CONST_MAC = 0xE2;

struct virus_chave {
  BLOWFISH_KEY key;
  vku8 vkey[16];  // the checksum key
};

struct virus_sess {
  SOCKET s = -1;
  vku32 nr = 0;  // last number received
  vku32 ne = 0;  // last number sent
  virus_chave chave;
  int send_ext = 0;  // the agent announced the extended mode
};

#pragma pack(push, 1)
struct virus_header {
  vku32 n;
  vku16 operacao;
  vku16 status;
  vku8 md5[16];
  vku32 tam_pack;  // header, data and padding
  vku16 tam_pad;
  vku8 nop[2];  // the first two bytes of md5
};
struct virus_header_key {
  vku32 n;  // network order
  vku8 chave[16];
  vku8 nop[4];
};
struct virus_file {
  char type[72];
  char extensao[8];
  vku8 md5[16];  // MD5 of the 96 bytes with this field zero
};
struct virus_packet {
  virus_header h;
  vku8 data[VIRUS_MAX_DATA + VIRUS_MAX_PAD + 1];
};
#pragma pack(pop)
static_assert(sizeof(virus_header) == 32);
static_assert(offsetof(virus_header, md5) == 8 && offsetof(virus_header, tam_pack) == 24);
static_assert(offsetof(virus_header, tam_pad) == 28 && offsetof(virus_header, nop) == 30);
static_assert(sizeof(virus_header_key) == 24);
static_assert(sizeof(virus_file) == 96 && offsetof(virus_file, extensao) == 72 && offsetof(virus_file, md5) == 80);
// The opening: key message and file description in one piece.
constexpr size_t VIRUS_OPENING_LEN = sizeof(virus_header_key) + sizeof(virus_file);
static_assert(VIRUS_OPENING_LEN == 120);

// The key of the agent's password.
void virus_gera_chave(const char* password, virus_chave* key);
// The cipher schedule and checksum key from 16 bytes.
void virus_separa_chave(const vku8 base[16], virus_chave* key);
void virus_seta_chave(virus_sess* s, const virus_chave* key);
void virus_seta_n(virus_sess* s, vku32 n);

// Blowfish-CBC in place over the whole 8-byte blocks of `len` bytes, the
// vector being the four bytes of `b` as they sit in memory and their
// complement.
void virus_encripta_buffer(void* buf, int len, vku32 b, const virus_chave* key);
void virus_decripta_buffer(void* buf, int len, vku32 b, const virus_chave* key);

// The number that follows `n` (0xFFFFFFFF is never used).
vku32 virus_next_n(vku32 n);

// Sends one packet: the caller has put operacao, status and, in tam_pack, the
// data length (at most VIRUS_MAX_DATA) into the header, all in host order.
// The buffer is encrypted in place.  0, or 1 on a send error or a length
// above the maximum.
int virus_envia_pacote(virus_sess* s, virus_packet* p);
// Receives and checks one header (left decrypted, in host order): 0; 1 a
// short read or an unexpected number (nr unchanged); 2 a length that cannot
// be (tam_pack below 32 or not a multiple of 8, padding above 7 or above the
// data) or data beyond `max` (0: no maximum) or beyond the buffer.
int virus_recebe_header(virus_sess* s, virus_packet* p, int* len, int max);
// Receives the data its header announced, decrypts and checks the packet: 0
// with tam_pack set to the payload length; 1 the connection closed or
// failed; 2 a wrong checksum or a header that announces what cannot be.
int virus_recebe_pacote(virus_sess* s, virus_packet* p);

// Builds the 120 opening bytes for a session on `sock`: the session's numbers
// and key are set, the bytes encrypted with the password key and the new
// session key.  0, or -1 when no random bytes could be had.
int virus_monta_abertura(virus_sess* s, const char* password, vku8 out[VIRUS_OPENING_LEN]);
// The agent's side: reads an opening with the password, setting the
// session's numbers and key.  0, or -1 when the file description's checksum
// does not hold (a wrong password).
int virus_le_abertura(virus_sess* s, const char* password, const vku8 in[VIRUS_OPENING_LEN]);
