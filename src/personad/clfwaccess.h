// The access-profile matcher: which access profile a user or one of its
// groups gets, optionally only for one authenticator (domain) and only from
// some source addresses.  The rules are loaded once with copies of the host
// and network entities their source lists name; a search finds the first
// enabled rule that matches and hands it (or none) to the caller's hook.
//
// A context is read-only between loads, so searches run concurrently under
// the read side of the caller's lock.  The search settings (comparison mode,
// hook, domain) belong to the thread that sets them: they are kept per
// thread and per context, so one thread's settings never reach another
// thread's search.  clfwaccess_search_with takes them explicitly instead.
#pragma once

#include <netinet/in.h>

#include "records/core/entity.h"
#include "records/profiles/acesso.h"

enum {
  CLFWACCESS_OK = 0,
  CLFWACCESS_NOT_FOUND = 1,
  CLFWACCESS_NO_MEMORY = 2,
  CLFWACCESS_ACL_READ_ERROR = 3,
  CLFWACCESS_INVALID_PARMS = 4,
};

// Called once per search with the matching rule, or null when none matched.
typedef void (*clfwaccess_matcher_t)(const acesso_def* rule, void* data);

typedef struct clfwaccess_ctx_ {
  acesso_def* access;  // the rules in file order, owned
  Entity* entities;    // host and network copies, sorted by name, owned
  int n_entities;
  unsigned long id;  // tells this context's per-thread settings from another's
} clfwaccess_ctx;

// The settings of one search.
struct clfwaccess_settings {
  bool ignore_case = false;  // user and group names compared ignoring case
  clfwaccess_matcher_t matcher = nullptr;
  void* matcher_data = nullptr;
  const char* auth_domain = nullptr;  // only rules of this authenticator (exact); null: any
};

// Creates and loads a context into an empty pointer (a pointer that already
// holds one is left alone: 0).  0, CLFWACCESS_NO_MEMORY or
// CLFWACCESS_ACL_READ_ERROR; on failure the pointer stays empty.
int clfwaccess_init(clfwaccess_ctx** ctx);
// Replaces the rules and entity copies from acesso-510.tab and the entity
// table.  Unreadable rules: no rules and CLFWACCESS_ACL_READ_ERROR; an
// unreadable entity table keeps the rules without copies (a rule with a
// source list then never matches) and gives 0.
int clfwaccess_reload(clfwaccess_ctx* ctx);
// The same from the caller's rules (taken over, whatever the result) and
// sorted entity table (only read; may be null).  Group names in the source
// lists are expanded in place; a list that cannot be expanded stays as it
// was.  0, or CLFWACCESS_NO_MEMORY (no rules then).
int clfwaccess_load(clfwaccess_ctx* ctx, acesso_def* rules, const Entity* table, int n_table);
// Frees the context and empties the pointer; nothing for an empty one.
void clfwaccess_destroy(clfwaccess_ctx** ctx);

// The calling thread's settings for this context.
void clfwaccess_ignore_case(clfwaccess_ctx* ctx, int on);
// Only when both the context and the hook are given.
void clfwaccess_set_matcher(clfwaccess_ctx* ctx, clfwaccess_matcher_t matcher, void* data);
// The domain is copied (63 characters at most); null clears it.
void clfwaccess_set_domain(clfwaccess_ctx* ctx, const char* domain);

// The first enabled rule for `user` or one of `groups` (names each ended by
// a zero byte, closed by an empty name) whose source list admits `addr`
// (network order), with the calling thread's settings.  CLFWACCESS_OK or
// CLFWACCESS_NOT_FOUND after calling the hook; CLFWACCESS_INVALID_PARMS,
// without calling it, when an argument is missing.
int clfwaccess_search_profile(const clfwaccess_ctx* ctx, const char* user, const char* groups, const in_addr* addr);
// The same with explicit settings.
int clfwaccess_search_with(const clfwaccess_ctx* ctx, const clfwaccess_settings& s, const char* user,
                           const char* groups, const in_addr* addr);

// Whether a rule's source list admits `addr`: no list admits everything; a
// name that is not among the copies fails the whole check at once.
bool clfwaccess_verifica_ip(const clfwaccess_ctx* ctx, const acesso_def* rule, in_addr addr);
