// The packet layer of the anti-spam classifier agent (TCP port 231): the
// session key derived from the shared secret and the agent's key message, the
// 48-byte header whose sequence number and keyed MD4 checksums authenticate
// every packet both ways, and the builders of every request.  Nothing is
// encrypted.
//
// Integers on the wire are in network byte order, except the `spam` and
// `flags` words of the training records, which travel in the host's order.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

constexpr vku16 BAYES_PORT = 231;
// Most data bytes one packet carries.
constexpr int BAYES_MAX_DATA = 4096;
// Most bytes of message lines one packet carries, each with its zero; the
// list's closing zero takes the last byte.
constexpr int BAYES_MAX_LINES = BAYES_MAX_DATA - 1;
constexpr int BAYES_BASE_NAME_SIZE = 128;
constexpr int BAYES_MSG_ID_SIZE = 32;

// The one-byte constants of the session-key derivation, shared with the
// agent (the stand-in agent derives its key from these same values).
constexpr vku8 BAYES_KEY_CONST_1 = 0x5B;
constexpr vku8 BAYES_KEY_CONST_2 = 0xC4;

enum BayesOperation : vku16 {
  BAYES_OP_GET_CONTEXT = 1,
  BAYES_OP_FREE_CONTEXT = 2,
  BAYES_OP_CLASS_NEW = 3,
  BAYES_OP_CLASS_DATA = 4,
  BAYES_OP_CLASS_END = 5,
  BAYES_OP_TRAIN_NEW = 6,
  BAYES_OP_TRAIN_DATA = 7,
  BAYES_OP_TRAIN_END = 8,
  BAYES_OP_TRAIN_ID = 9,
  BAYES_OP_CALC_BASE = 10,
  BAYES_OP_DEL_BASE = 11,
  BAYES_OP_PING = 12,
  BAYES_OP_GREETING = 13,
};

#pragma pack(push, 1)
// Sent by the agent when the connection opens.
struct bayes_comm_header_key {
  vku32 n;  // initial sequence number of the session
  vku8 chave[16];
  vku8 versao;
  vku8 sub_ver;
  vku8 release;
  vku8 nop;
};
struct bayes_comm_header {
  vku32 n;  // the sender's next number
  vku16 operacao;
  vku16 tam_pack;  // data bytes that follow
  vku32 status;    // 0 in requests; the agent's result in answers
  vku32 context;
  vku8 md4[16];      // MD4(vkey, data, vkey)
  vku8 md4_hdr[16];  // MD4(vkey, header with both checksums zero, vkey)
};
struct bayes_comm_class_new {
  vku32 save;
  vku32 long_queue;
  char base_name[BAYES_BASE_NAME_SIZE];
};
struct bayes_comm_class_end {
  char classif[16];  // decimal text of the score
  char msg_id[BAYES_MSG_ID_SIZE];
};
struct bayes_comm_train_new {
  vku32 spam;  // host order
  char base_name[BAYES_BASE_NAME_SIZE];
};
struct bayes_comm_train_id {
  char msg_id[BAYES_MSG_ID_SIZE];
  vku32 flags;  // host order: BAYES_TRAIN_SPAM, BAYES_TRAIN_RESERVED
  char base_name[BAYES_BASE_NAME_SIZE];
};
struct bayes_comm_base {
  char base_name[BAYES_BASE_NAME_SIZE];
};
struct bayes_comm_greeting {
  vku8 versao;
  vku8 sub_ver;
  vku8 release;
  vku8 nop[5];
};
// A whole packet as it sits in the caller's buffer.
struct bayes_comm_packet {
  bayes_comm_header h;
  vku8 data[BAYES_MAX_DATA];
};
#pragma pack(pop)
static_assert(sizeof(bayes_comm_header_key) == 24 && offsetof(bayes_comm_header_key, versao) == 20);
static_assert(sizeof(bayes_comm_header) == 48);
static_assert(offsetof(bayes_comm_header, status) == 8 && offsetof(bayes_comm_header, context) == 12);
static_assert(offsetof(bayes_comm_header, md4) == 16 && offsetof(bayes_comm_header, md4_hdr) == 32);
static_assert(sizeof(bayes_comm_class_new) == 136 && offsetof(bayes_comm_class_new, base_name) == 8);
static_assert(sizeof(bayes_comm_class_end) == 48 && offsetof(bayes_comm_class_end, msg_id) == 16);
static_assert(sizeof(bayes_comm_train_new) == 132 && offsetof(bayes_comm_train_new, base_name) == 4);
static_assert(sizeof(bayes_comm_train_id) == 164 && offsetof(bayes_comm_train_id, flags) == 32);
static_assert(offsetof(bayes_comm_train_id, base_name) == 36);
static_assert(sizeof(bayes_comm_base) == 128);
static_assert(sizeof(bayes_comm_greeting) == 8);
static_assert(sizeof(bayes_comm_packet) == 48 + 4096);

constexpr vku32 BAYES_TRAIN_SPAM = 1;
constexpr vku32 BAYES_TRAIN_RESERVED = 2;

// Kept by each side, never sent.
struct bayes_comm_key {
  vku8 vkey[16];
  vku32 ne;  // next number to send
  vku32 nr;  // next number expected
};

// MD4 of `len` bytes: 0, or -1 when the cryptography library offers no MD4
// (`out` is then zero).
int bayes_comm_md4(const void* data, size_t len, vku8 out[16]);

// vkey = MD4(constant 1, secret, constant 2, chave, constant 1): 0 or -1.
int bayes_comm_gera_chave(const char* secret, const vku8 chave[16], bayes_comm_key* key);
// Both numbers become `n` (host order).
void bayes_comm_init_n(bayes_comm_key* key, vku32 n);

// Fills the header of `p` for `tam` data bytes already in p->data, taking the
// next number: the packet's whole length, or -1 (a length above the maximum,
// or no MD4; the numbers are then unchanged).
int bayes_comm_preenche_header(bayes_comm_packet* p, bayes_comm_key* key, vku16 op, int tam, vku32 status,
                               vku32 context);
// Checks a received header (left as received) and takes its number: 0, or -1
// for a wrong checksum or number (the key unchanged).  The fields come out in
// host order.
int bayes_comm_valida_header(const bayes_comm_header* h, bayes_comm_key* key, vku16* op, int* tam, vku32* status,
                             vku32* context);
// Checks the data checksum of a received header: 0 or -1.
int bayes_comm_valida_dados(const bayes_comm_header* h, const vku8* data, int tam, const bayes_comm_key* key);

// Request builders: each fills `p` and gives the length to send, or -1.
int bayes_comm_gera_get_context(bayes_comm_packet* p, bayes_comm_key* key);
int bayes_comm_gera_free_context(bayes_comm_packet* p, bayes_comm_key* key, vku32 context);
int bayes_comm_gera_class_new(bayes_comm_packet* p, bayes_comm_key* key, vku32 context, vku32 save, vku32 long_queue,
                              const char* base_name);
// Operation 4 or 7 with the lines added since bayes_comm_init_line.
int bayes_comm_gera_data(bayes_comm_packet* p, bayes_comm_key* key, vku16 op, vku32 context);
int bayes_comm_gera_class_end(bayes_comm_packet* p, bayes_comm_key* key, vku32 context);
int bayes_comm_gera_train_new(bayes_comm_packet* p, bayes_comm_key* key, vku32 context, int spam,
                              const char* base_name);
int bayes_comm_gera_train_end(bayes_comm_packet* p, bayes_comm_key* key, vku32 context);
int bayes_comm_gera_train_id(bayes_comm_packet* p, bayes_comm_key* key, vku32 context, int spam, int reserved,
                             const char* msg_id, const char* base_name);
int bayes_comm_gera_calc_base(bayes_comm_packet* p, bayes_comm_key* key, const char* base_name);
int bayes_comm_gera_del_base(bayes_comm_packet* p, bayes_comm_key* key, const char* base_name);
int bayes_comm_gera_ping(bayes_comm_packet* p, bayes_comm_key* key);
// The greeting the client sends to open a session.
int bayes_comm_gera_greeting(bayes_comm_packet* p, bayes_comm_key* key);

// Message lines.  While lines are added, the header's `tam_pack` holds the
// bytes so far (host order); the builder of operation 4 or 7 closes the list.
void bayes_comm_init_line(bayes_comm_packet* p);
// 0, or -1 when the line with its zero would take the lines past 4095 bytes
// (nothing is added then).
int bayes_comm_add_line(bayes_comm_packet* p, const char* line);

// The score and message identifier of a "Classify message finalize" answer:
// the score text cut at 15 characters read as a number (0 when it is none),
// the identifier cut at 31 characters and terminated.
void bayes_comm_get_class(const bayes_comm_packet* p, double* score, char msg_id[BAYES_MSG_ID_SIZE]);

// The text of an operation code ("Unknown operation" for any other).
const char* bayes_comm_operation_string(int op);
