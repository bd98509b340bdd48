// Packet layer of the configuration protocol between fwadmind and the remote
// administration client: one payload per packet, compressed with zlib above
// 100 bytes, padded to whole 8-byte blocks, authenticated with a keyed MD5
// and encrypted with Blowfish-CBC (header and body apart).
//
// The session state (time-out, keys, the two sequence counters) is one per
// process and takes no lock: one configuration session per process, used by
// one thread at a time.
#pragma once

#include <cstddef>

#include "records/packet/packet.h"

constexpr size_t FWADMIN_HDR_LEN = 40;
// Payloads up to this size travel stored; larger ones are compressed.
constexpr size_t FWADMIN_STORE_MAX = 100;
// Largest t_pack a sender with signed 32-bit lengths can produce (2^31 - 8).
constexpr vku32 FWADMIN_TPACK_MAX = 0x7FFFFFF8u;
// Largest body (payload as sent, compressed or not, with its padding) either
// side handles.  The receiver checks the header before the MAC can be, so
// without this cap a peer that only guessed a valid header could make it
// allocate (and wait for) up to 2 GiB; the sender refuses such a body before
// sending anything, so it never reports success for a packet every receiver
// refuses.  The largest documents of the protocol (category lists with icons,
// full profile sets) stay far below.
constexpr vku32 FWADMIN_BODY_MAX = 64u << 20;

// ---- session state
void set_timeout(int seconds);
void get_timeout(int* seconds);
void set_ksc(const Chave_crypt* ksc);  // copies the prepared cipher schedule
void set_ksa(const Chave* ksa);        // copies the 16-byte MAC key
void set_nr(int n);                    // last sequence number accepted
void set_ne(int n);                    // last sequence number sent

// ---- keys and digests
// Derives the cipher schedule and the MAC key from the 16-byte session key.
void separa_k(const Chave* session_key, Chave_crypt* ksc, Chave* ksa);
// MD5 of a NUL-terminated text, without its terminator.
void calcula_hash(const char* text, vku8 digest[16]);
// MD5 over the MAC key, the buffer, and the MAC key again.
void md5_buffer(const void* buffer, vku32 length, const Chave* ksa, vku8 digest[16]);

// Blowfish-CBC in place over the whole 8-byte blocks of the buffer.  The IV
// is the seed's 4 bytes as held in memory followed by its complement's; the
// protocol passes the sequence number in network byte order (0 for headers).
void encripta_buffer(void* buffer, int length, vku32 seed, const Chave_crypt* ksc);
void decripta_buffer(void* buffer, int length, vku32 seed, const Chave_crypt* ksc);

// ---- header on the wire (big-endian fields)
void hdados_encode(const hDados* h, vku8 wire[FWADMIN_HDR_LEN]);
void hdados_decode(const vku8 wire[FWADMIN_HDR_LEN], hDados* h);

// ---- packets
// Sends one packet.  `payload` may be NULL only with length 0.  0 when every
// byte went out, -1 otherwise.  A packet refused before sending (no payload,
// too large, no memory) leaves the send counter alone; once sending started
// the counter stays advanced whatever the outcome.  The send waits for at
// most half the time-out without progress, whether the socket is full or
// short of kernel buffers.
int fwadmin_manda_pacote(int sock, const void* payload, vku32 length, vki32 tag, vki32 tag_st);

// Receives one packet; the header and the body may each take half the
// time-out.  0: *payload is a new buffer for free() holding *length bytes
// (with a NUL after them, not counted), or NULL and 0 for an empty payload.  -1: refused or failed; *payload is NULL
// and *length 0. A refused packet may leave its body unread in the stream, so the stream is out of step: the caller
// must close the connection after any -1.
int fwadmin_recebe_pacote(int sock, char** payload, int* length, vki32* tag, vki32* tag_st);
