// The session records that the configuration daemon exchanges with
// fwpersonad: the kill request and the session listing, with their
// documents `/data/kill_sess` and `/data/fwpersonad_users`.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

enum { FWPERSONAD_KILL = 1, FWPERSONAD_NAME_SIZE = 64 };

// A datagram on the local socket and the payload of the replicated kill;
// host byte order.
typedef struct fwpersonad_kill_sess_ {
  vku8 tipo_req;   // 1: kill
  vku32 ip;        // the session's address, network order
  vku32 user_num;  // the session's user code
} fwpersonad_kill_sess;
static_assert(sizeof(fwpersonad_kill_sess) == 12);
static_assert(offsetof(fwpersonad_kill_sess, ip) == 4 && offsetof(fwpersonad_kill_sess, user_num) == 8);

// One session of the listing stream; host byte order.  The texts come raw
// from the daemon and need not be terminated within their fields.
typedef struct fwpersonad_users_ {
  vku32 ip;    // network order
  vku8 crypt;  // 1 when a tunnel service holds the session
  vku8 prof;   // 1 when the session-protocol client holds it
  char nome[FWPERSONAD_NAME_SIZE];
  char domain[FWPERSONAD_NAME_SIZE];   // authenticator name
  char profile[FWPERSONAD_NAME_SIZE];  // access profile name
  vki32 log_time;                      // login time, seconds since 1970
  vku32 user_num;
  vki32 req_type;
} fwpersonad_users;
static_assert(sizeof(fwpersonad_users) == 212);
static_assert(offsetof(fwpersonad_users, crypt) == 4 && offsetof(fwpersonad_users, nome) == 6);
static_assert(offsetof(fwpersonad_users, domain) == 70 && offsetof(fwpersonad_users, profile) == 134);
static_assert(offsetof(fwpersonad_users, log_time) == 200 && offsetof(fwpersonad_users, user_num) == 204);
static_assert(offsetof(fwpersonad_users, req_type) == 208);

// Every argument is required (-3 otherwise).  The text is released with free.
int empacota_fwpersonad_kill_sess(char** text, int* len, const fwpersonad_kill_sess* rec);
// Fills the caller's record; every element is required.  A NULL text or
// record gives -3; other empty input leaves the record untouched.  On
// failure the record is zero.
int desempacota_fwpersonad_kill_sess(const char* text, int len, fwpersonad_kill_sess* rec);

// No records or a count of 0 give a NULL text, length 0 and 0.
int empacota_fwpersonad_users(char** text, int* len, const fwpersonad_users* recs, int count);
// Unpacks into a new array released with free; `crypt` and `prof` are
// optional, every other element required.  Any failure gives NULL and 0.
int desempacota_fwpersonad_users(const char* text, int len, fwpersonad_users** recs, int* count);
