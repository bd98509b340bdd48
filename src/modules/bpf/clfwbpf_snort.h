// The signature rule files of the IDS engine (/etc/snort/rules, read only):
// the parser of one rule line and the IDS filters made from every file.
//
// A rule line is `action proto src sport dir dst dport (options)`.  Only the
// header fields and the sid, reference, flow, msg and classtype options are
// read; each parsed rule with a message becomes one IDS filter whose group
// is its file's name without the last extension.
#pragma once

#include <cstddef>

#include "records/filters/bpf.h"
#include "runtime/types/vktypes.h"

constexpr const char* CLFWBPF_SNORT_RULES_DIR = "/etc/snort/rules";

// The loader's only failure: the rule directory cannot be walked.
constexpr int CLFWBPF_SNORT_NO_DIR = -1001;

// Lines longer than this are skipped whole.
constexpr int CLFWBPF_SNORT_MAX_LINE = 8191;

enum { CLFWBPF_SNORT_DIR_UNI = 0, CLFWBPF_SNORT_DIR_BI = 1 };

// Option checks of __parse_snort_rule.
enum { CLFWBPF_SNORT_SID = 1, CLFWBPF_SNORT_REF = 2, CLFWBPF_SNORT_FLOW = 4 };

// Results of the rule-line parser besides 0.
enum {
  SNORT_BAD_PROTO_LEN = 2,  // protocol over 4 characters
  SNORT_BAD_PROTO = 3,      // not tcp, udp, icmp or ip
  SNORT_NO_MEM_SPORT = 4,
  SNORT_BAD_DIR_LEN = 5,  // direction not two characters
  SNORT_BAD_DIR = 6,      // neither "->" nor "<>"
  SNORT_NO_MEM_DPORT = 7,
  SNORT_BAD_OPTIONS = 8,  // no "(" ... ")" after the header
  SNORT_NO_MEM_OPTIONS = 9,
  SNORT_SHORT_HEADER = 10,  // fewer than seven header fields
  SNORT_BAD_SID = 11,       // no sid, a sid of 0, over 10 characters or not a 32-bit number
  SNORT_BAD_REF = 12,       // reference without its ';'
  SNORT_BAD_FLOW = 13,      // flow without its ';'
  SNORT_NO_MEM_FIXED_IP = 14,
};

// The parser's result.  The strings belong to the record
// (clear_snort_signature).
typedef struct clfwbpf_snort_signature_ {
  vku32 sid;
  clfwbpf_proto proto;
  int direction;  // CLFWBPF_SNORT_DIR_*
  char* options;  // between the parentheses, leading blanks removed
  char* sport;
  char* dport;
  char* ref;  // the reference option's value, or null
  clfwbpf_flow flow;
  char* fixed_ip;             // the first literal address field, or null
  unsigned fixed_ip_src : 1;  // that field was the source
  unsigned revert_addrs : 1;  // source $EXTERNAL_NET or destination $HOME_NET
} clfwbpf_snort_signature;

// What the loader is making.
typedef struct clfwbpf_snort_sig_load_ctx_ {
  char type;  // 'i': IDS filters
  clfwbpf_ids_filter* filters;
  int n_created;
  int n_left;  // free slots after the n_created
} clfwbpf_snort_sig_load_ctx;

// sid 0, TCP, both directions, no strings, both flags clear.
void init_snort_signature(clfwbpf_snort_signature* sig);
// Frees the strings and resets sid, protocol and direction.
void clear_snort_signature(clfwbpf_snort_signature* sig);

// Parses one line (a leading '#' and the character after it are skipped,
// so "# " before a rule still gives the rule) with the checks of `options`.
// `sig` must have been initialised (init_snort_signature) or filled by an
// earlier parse: it is cleared first and holds whatever was parsed, also on
// failure.
// 0 or a SNORT_ code.
int __parse_snort_rule(const char* rule, clfwbpf_snort_signature* sig, int options);
// Sid and flow checks.
int parse_snort_rule(const char* rule, clfwbpf_snort_signature* sig);
// Sid, reference and flow.
int parse_snort_rule_with_ref(const char* rule, clfwbpf_snort_signature* sig);

// "tcp", "udp", "icmp", "ip"; null for any other value.
const char* clfwbpf_get_proto_string(int proto);

// Searches `field` (e.g. "msg:") anywhere in `options`.  0 with the offsets
// of the value's first character (just after the name) and of the ';' that
// ends it; 1 the name is absent; 2 no ';' follows.
int snort_find_options_field(const char* options, const char* field, size_t* begin, size_t* end);

// The first four bytes of the MD5 digest of the name, little-endian.
vku32 snort_gen_id_from_name(const char* name, size_t len);

// Every IDS filter of every rule file below CLFWBPF_SNORT_RULES_DIR, in walk
// order (released with libera_ids_filters).  0 (also with no filter: no
// array); -1001 the directory or one of its subdirectories cannot be
// walked; -1 a null argument.
int clfwbpf_load_ids_filters(clfwbpf_ids_filter** p_flts, int* p_n_flts);
