// Entities: the named objects of the firewall configuration (networks, hosts,
// groups, services, agents, pipes, quotas, lists ...) and their sub-records.
#pragma once

#include <cstddef>

#include "records/sitecat/sitecat.h"
#include "runtime/types/vktypes.h"

// Entity types (the `type` member).
enum {
  ENT_NETWORK = 0,
  ENT_HOST = 1,
  ENT_GROUP = 2,
  ENT_SERVICE = 3,
  ENT_AUTH = 4,
  ENT_INTERFACE = 5,
  ENT_CA = 6,
  ENT_AUTH_2 = 7,
  ENT_AGENT_8 = 8,
  ENT_AGENT_9 = 9,
  ENT_AGENT_10 = 10,
  ENT_PIPE = 11,
  ENT_COUNTER = 12,
  ENT_AGENT_13 = 13,
  ENT_RADIUS = 14,
  ENT_LDAP = 15,
  ENT_RESERVED_16 = 16,
  ENT_AGENT_17 = 17,
  ENT_FILE_TYPES = 18,
  ENT_EMAIL_DOMAINS = 19,
  ENT_IPV6_NETWORK = 20,
  ENT_IPV6_HOST = 21,
  ENT_GROUP_2 = 22,
  ENT_QUOTA = 23,
  ENT_CATEGORY_LIST = 24,
  ENT_SEARCH_PATTERNS = 25,
  ENT_NO_DATA = 26,
  ENT_SSL_CERT_NAMES = 27,
  ENT_GEO = 28,
  ENT_FQDN = 29,
  ENT_ADDR_LIST = 30,
  ENT_N_TYPES = 31
};

// Flag bits (the `flags` member); the other bits are carried unchanged.
enum {
  ENT_FLAG_MEMBER_IDS = 4,  // group members carried with their ids
  ENT_FLAG_INTERNAL = 16    // built-in internal entity
};

enum { ENT_NAME_SIZE = 37, ENT_SET_NAME_SIZE = 37, ENT_SET_ID_SIZE = 46, ENT_GEO_MAX = 15 };

typedef enum { ENT_QUOTA_DAILY = 0, ENT_QUOTA_WEEKLY = 1, ENT_QUOTA_MONTHLY = 2 } EntityQuotaType;

typedef enum {
  ENT_PAT_CONTAIN = 0,
  ENT_PAT_N_CONTAIN = 1,
  ENT_PAT_IS = 2,
  ENT_PAT_N_IS = 3,
  ENT_PAT_START = 4,
  ENT_PAT_N_START = 5,
  ENT_PAT_END = 6,
  ENT_PAT_N_END = 7,
  ENT_PAT_REGEXP = 8,
  ENT_PAT_DIRECT_MATCH = 9,
  ENT_PAT_N_OPS = 10
} ent_search_pat_op;

// 256 category bits: category k (1 to 256) is bit (k-1) mod 32 of word
// (k-1) div 32.
typedef struct cat256_t_ {
  vku32 bits[8];
} cat256_t;
static_assert(sizeof(cat256_t) == 32);

// Settings of an LDAP server entity (type 15).
typedef struct _EntityLDAP {
  char rootDn[128];
  char rootPw[32];
  char baseDn[128];
  char accountClass[80];
  char usernameAttr[64];
  char userpwdAttr[64];
  char groupAttr[64];
  char authMethod;
  char opt;
} EntityLDAP;

// Node of a file-type list (type 18), doubly linked.
typedef struct file_type_ {
  char ext[10];
  char description[22];
  struct file_type_* prev;
  struct file_type_* next;
} file_type;

// Node of an e-mail domain list (type 19), doubly linked.
typedef struct email_domain_ {
  char domain[256];
  struct email_domain_* prev;
  struct email_domain_* next;
} email_domain;

// Node of an address list (type 30), doubly linked.
typedef struct addrs_list_ {
  char addrs[20];
  struct addrs_list_* prev;
  struct addrs_list_* next;
} addrs_list;

// Node of a search-pattern or certificate-name list (types 25 and 27), singly
// linked.  The pattern text is stored inline behind the node, terminated; each
// node is allocated with room for its own text.
typedef struct ent_search_pat_ {
  struct ent_search_pat_* next;
  ent_search_pat_op op;
  char pattern[];
} ent_search_pat;

// One member of a group carried with its id (flag ENT_FLAG_MEMBER_IDS): 46
// bytes one after another in the member array.
#pragma pack(push, 1)
typedef struct ent_set_id_ {
  vku64 id;
  vku8 icon;
  char name[ENT_SET_NAME_SIZE];
} ent_set_id;
#pragma pack(pop)
static_assert(sizeof(ent_set_id) == ENT_SET_ID_SIZE);
static_assert(offsetof(ent_set_id, icon) == 8 && offsetof(ent_set_id, name) == 9);

typedef struct Entity_ {
  char name[ENT_NAME_SIZE];  // sorted by these 37 bytes in the entity table
  vku8 flags;
  vku8 type;
  vku8 icon;
  union {
    struct {
      vku16 serv_0;
      vku16 serv_1;
      vku8 protocol;
      vku16 proxy_id;
      vku16 proxy_context;
      vku32 timeout;
    } serv;
    struct {
      char ip[16];
      char mask[16];
    } net;
    struct {
      char ipv6[46];
      vku16 prefix;
    } net_ipv6;
    struct {
      char ip_auth[3][16];
      char password[32];
      vku32 time_cache;
      vku32 entries_cache;
    } auth;
    struct {
      char ip_ldap[3][16];
      EntityLDAP* ldap;
      vku32 time_cache;
      vku32 entries_cache;
    } auth_ldap;
    struct {
      char ip_pri[16];
      char ip_sec[16];
      vku16 port_pri;
      vku16 port_sec;
      char secret[32];
      vku32 time_cache;
      vku16 rad_id;
      vku32 entries_cache;
    } auth_radius;
    struct {
      vku16 set_size;
      // set_size names of 37 bytes (types 2 and 22), or set_size ent_set_id
      // records of 46 bytes (flag ENT_FLAG_MEMBER_IDS)
      char* set_name;
      char set_subtype;
    } set;
    struct {
      char device[14];
      char comment[31];
    } interf;
    struct {
      char url_crl[128];
      char cert_file[18];
      vku16 ca_id;
      vku8* cert;
      int certlen;
    } ca;
    struct {
      int counter_nr;
      char comment[37];
    } counter;
    struct {
      file_type* first;
      file_type* last;
    } ftype;
    struct {
      email_domain* first;
      email_domain* last;
    } edomain;
    struct {
      addrs_list* first;
      addrs_list* last;
    } alist;
    struct {
      EntityQuotaType type;
      vku32 flags;
      vki32 max_seconds;
      vku32 max_kbytes;
      vku64 serial;
    } quota;
    struct {
      cat256_t selection;
      sitecat_cat* user_cats;
      char sitecat_serial[16];
      vku32 flags;
    } cat_list;
    struct {
      int pipe_nr;
      vki64 banda;
      vki64 queue_size;
      char queue_unit;
      vki64 banda_volta;
      unsigned char diffserv_dscp[7];
    } pipe;
    struct {
      ent_search_pat* patterns;
      vku32 flags;
    } search_pat_list;
    struct {
      ent_search_pat* patterns;
      vku32 flags;
    } ssl_cert_name_list;
    char geo[ENT_GEO_MAX][3];
    char fqdn[128];
  } u;
} Entity;

static_assert(sizeof(Entity) == 208);
static_assert(offsetof(Entity, flags) == 37 && offsetof(Entity, type) == 38 && offsetof(Entity, icon) == 39);
static_assert(offsetof(Entity, u) == 40);
static_assert(sizeof(EntityLDAP) == 562);
// Entities also travel as raw images (inside the POP3 context file), and
// readers of those images find a network's mask 16 bytes into the data and
// an agent's password after its three 16-byte addresses.
static_assert(offsetof(Entity, u.net.mask) == offsetof(Entity, u) + 16);
static_assert(offsetof(Entity, u.auth.password) == offsetof(Entity, u) + 48);
static_assert(offsetof(Entity, u.auth_ldap.ldap) == offsetof(Entity, u) + 48);
static_assert(sizeof(Entity::u.cat_list.sitecat_serial) == 16 && sizeof(Entity::u.geo) == 45);

// Whether an entity's members are carried with their ids.  Every reader,
// writer and release of entities decides with this one test, so that no two
// of them disagree on which member of the union is in use.
inline bool entity_has_member_ids(const Entity* e) { return (e->flags & ENT_FLAG_MEMBER_IDS) != 0; }

// Whether an entity's data is the `set` member (a group, or members by id).
inline bool entity_is_set(const Entity* e) {
  return entity_has_member_ids(e) || e->type == ENT_GROUP || e->type == ENT_GROUP_2;
}
