/*
 * Parses signature rule lines and turns the rule files of a directory tree into one array of IDS
 * filters. The walk hands over one file at a time; its name gives the group, and its lines are
 * parsed one by one into a signature on the stack, from which the filter's fixed-size fields are
 * copied. A single load context travels through the walk and carries the growing array and its two
 * counters from file to file. A signature owns its strings, so it must be initialised before a
 * parse and cleared after it, even when the parse fails. The caller gets the array only after the
 * whole walk succeeds.
 */
#include "modules/bpf/clfwbpf_snort.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "records/engine/recmem.h"
#include "runtime/crypto/md5.h"
#include "runtime/sys/vkdir.h"
#include "runtime/sys/vkroot.h"

namespace {

constexpr size_t kMaxFilePath = 1024;
constexpr size_t kMaxGroupName = 256;
// Size of the first array; later ones double it: 200, 400, 800.
constexpr int kFirstSlots = 200;

bool blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
  while (blank(*p)) ++p;
  return p;
}

// A new terminated copy of `n` bytes, from the record allocator.
char* dup_n(const char* p, size_t n) {
  // The extra byte is for the terminator. Zero bytes still give an empty string, so null means
  // only that memory ran out.
  char* s = static_cast<char*>(rec_alloc(n + 1));
  if (s == nullptr) return nullptr;
  std::memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

// The length is tested first so that an overlong word gets its own code. The comparison is exact:
// "TCP" in capitals gives SNORT_BAD_PROTO.
int parse_proto(std::string_view f, clfwbpf_proto* proto) {
  if (f.size() > 4) return SNORT_BAD_PROTO_LEN;
  for (int p = BPFP_TCP; p < BPFP_N_PROTOS; ++p)
    if (f == clfwbpf_get_proto_string(p)) {
      *proto = static_cast<clfwbpf_proto>(p);
      return 0;
    }
  return SNORT_BAD_PROTO;
}

// The first literal address is kept; the other fields only tell whether the
// rule is written from the outside in.
int parse_address(std::string_view f, bool src, clfwbpf_snort_signature* sig) {
  if (sig->fixed_ip == nullptr && (f[0] == '[' || std::isdigit(static_cast<unsigned char>(f[0])))) {
    sig->fixed_ip = dup_n(f.data(), f.size());
    if (sig->fixed_ip == nullptr) return SNORT_NO_MEM_FIXED_IP;
    sig->fixed_ip_src = src ? 1 : 0;
    return 0;
  }
  if (f.find(src ? "$EXTERNAL_NET" : "$HOME_NET") != std::string_view::npos) sig->revert_addrs = 1;
  return 0;
}

int parse_direction(std::string_view f, clfwbpf_snort_signature* sig) {
  if (f.size() != 2) return SNORT_BAD_DIR_LEN;
  if (f == "->")
    sig->direction = CLFWBPF_SNORT_DIR_UNI;
  else if (f == "<>")
    sig->direction = CLFWBPF_SNORT_DIR_BI;
  else
    return SNORT_BAD_DIR;
  return 0;
}

// The header field `i` (0 action ... 6 destination port).
int parse_field(int i, std::string_view f, clfwbpf_snort_signature* sig) {
  switch (i) {
    case 1:
      return parse_proto(f, &sig->proto);
    case 2:
    case 5:
      return parse_address(f, i == 2, sig);
    case 3:
      // The copy is stored before it is tested, so the signature owns it at once and a later
      // failure still leaves it for clear_snort_signature to free.
      return (sig->sport = dup_n(f.data(), f.size())) != nullptr ? 0 : SNORT_NO_MEM_SPORT;
    case 4:
      return parse_direction(f, sig);
    case 6:
      return (sig->dport = dup_n(f.data(), f.size())) != nullptr ? 0 : SNORT_NO_MEM_DPORT;
    // The action, field 0, is accepted whatever it says.
    default:
      return 0;
  }
}

// An option by name at the start of the options or after a ';': 0 with its
// value (blanks after the name skipped, up to the next ';'), 1 absent, 2 no
// ';' after it.
int option_value(const char* opts, const char* name, std::string_view* value) {
  const size_t n = std::strlen(name);
  // Each round starts at the beginning of an option, so "sid:" in the middle of another option's
  // value is not taken for the sid, unlike the search in snort_find_options_field.
  for (const char* p = skip_blanks(opts);; p = skip_blanks(p)) {
    if (std::strncmp(p, name, n) == 0) {
      const char* v = skip_blanks(p + n);
      const char* end = std::strchr(v, ';');
      if (end == nullptr) return 2;
      *value = std::string_view(v, static_cast<size_t>(end - v));
      return 0;
    }
    const char* semi = std::strchr(p, ';');
    if (semi == nullptr) return 1;
    p = semi + 1;
  }
}

// The leading digits of a sid; 0 for none or a number beyond 32 bits.
vku32 sid_number(std::string_view v) {
  // With 64 bits the check can come after the step: n is at most 4294967295 before it, and ten
  // times that plus 9 still fits. "4294967296" gives 0, and "12abc" gives 12.
  vku64 n = 0;
  size_t i = 0;
  for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
    n = n * 10 + static_cast<vku64>(v[i] - '0');
    if (n > 0xFFFFFFFFull) return 0;
  }
  return static_cast<vku32>(n);
}

int check_options(clfwbpf_snort_signature* sig, int options) {
  std::string_view v;
  if ((options & CLFWBPF_SNORT_SID) != 0) {
    // Ten characters are enough for the largest 32-bit number, 4294967295; blanks before the ';'
    // count too.
    if (option_value(sig->options, "sid:", &v) != 0 || v.size() > 10) return SNORT_BAD_SID;
    if ((sig->sid = sid_number(v)) == 0) return SNORT_BAD_SID;
  }
  // A reference is optional: when absent, `ref` stays null and the rule is still good. When there
  // are several, the first is kept.
  if ((options & CLFWBPF_SNORT_REF) != 0) {
    const int r = option_value(sig->options, "reference:", &v);
    if (r == 2) return SNORT_BAD_REF;
    if (r == 0 && (sig->ref = dup_n(v.data(), v.size())) == nullptr) return SNORT_BAD_REF;
  }
  if ((options & CLFWBPF_SNORT_FLOW) != 0) {
    const int r = option_value(sig->options, "flow:", &v);
    if (r == 2) return SNORT_BAD_FLOW;
    // Both directions is the result for a missing flow option and for one such as
    // "flow:established"; "flow:to_server,established" narrows it to the server.
    sig->flow = BPF_FLOW_BOTH;
    if (r == 0 && v.find("to_server") != std::string_view::npos)
      sig->flow = BPF_FLOW_TO_SERVER;
    else if (r == 0 && v.find("to_client") != std::string_view::npos)
      sig->flow = BPF_FLOW_TO_CLIENT;
  }
  return 0;
}

// The text between the parentheses that close the line.
int parse_options(const char* rest, clfwbpf_snort_signature* sig) {
  size_t n = std::strlen(rest);
  while (n > 0 && std::isspace(static_cast<unsigned char>(rest[n - 1]))) --n;
  // The length test comes first because it keeps rest[n - 1] inside the text when nothing is left,
  // and it refuses a lone parenthesis.
  if (n < 2 || rest[0] != '(' || rest[n - 1] != ')') return SNORT_BAD_OPTIONS;
  const char* body = skip_blanks(rest + 1);
  const char* close = rest + n - 1;
  // For "()" the body starts at the closing parenthesis, so the options become an empty string,
  // not null.
  sig->options = dup_n(body, body < close ? static_cast<size_t>(close - body) : 0);
  return sig->options != nullptr ? 0 : SNORT_NO_MEM_OPTIONS;
}

// ---- the loader

template <size_t N>
void copy_cut(char (&to)[N], std::string_view from) {
  // The last byte is kept for the terminator: an array of 8 takes at most 7 characters.
  const size_t n = from.size() < N - 1 ? from.size() : N - 1;
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// The value of an option found anywhere in the options.
bool find_value(const char* opts, const char* field, std::string_view* v) {
  size_t b = 0, e = 0;
  // An absent name and a missing ';' both count as not found. The view points into `opts` and is
  // good only while that string lives.
  if (snort_find_options_field(opts, field, &b, &e) != 0) return false;
  *v = std::string_view(opts + b, e - b);
  return true;
}

bool grow(clfwbpf_snort_sig_load_ctx* ctx) {
  // The two counters together always give the array's size, so no separate capacity is stored.
  const size_t cap = static_cast<size_t>(ctx->n_created) + static_cast<size_t>(ctx->n_left);
  const size_t want = cap < kFirstSlots ? kFirstSlots : cap * 2;
  // The counters are ints, so a larger array could not be counted.
  if (want > static_cast<size_t>(INT32_MAX)) return false;
  auto* grown = static_cast<clfwbpf_ids_filter*>(rec_calloc(want, sizeof(clfwbpf_ids_filter)));
  // The old array is still in place here, so a failure leaves the context as it was.
  if (grown == nullptr) return false;
  if (ctx->n_created > 0) std::memcpy(grown, ctx->filters, sizeof(clfwbpf_ids_filter) * ctx->n_created);
  rec_free(ctx->filters);
  ctx->filters = grown;
  ctx->n_left = static_cast<int>(want) - ctx->n_created;
  return true;
}

// 0 appended, 1 a rule without a message, -1 no memory.
int append_filter(clfwbpf_snort_sig_load_ctx* ctx, const clfwbpf_snort_signature& sig, vku32 group) {
  std::string_view msg, cls;
  // Tested before a slot is taken, so a rule without a message changes nothing in the context.
  if (!find_value(sig.options, "msg:", &msg)) return 1;
  if (ctx->n_left == 0 && !grow(ctx)) return -1;
  // The slot is looked up only after grow, which may have moved the array.
  clfwbpf_ids_filter& f = ctx->filters[ctx->n_created];
  // The slot may hold a filter of an earlier file that load_file gave back, so it is wiped before
  // use.
  std::memset(&f, 0, sizeof f);
  f.id = sig.sid;
  f.flow = sig.flow;
  f.proto = sig.proto;
  f.id_group = group;
  // Class ids are made from names the same way as group ids; 0 stands for a rule without a
  // classtype.
  f.id_class = find_value(sig.options, "classtype:", &cls) ? snort_gen_id_from_name(cls.data(), cls.size()) : 0;
  f.concat = 1;
  copy_cut(f.name, msg);
  if (sig.ref != nullptr) copy_cut(f.ref_url, sig.ref);
  if (sig.sport != nullptr) copy_cut(f.src_port, sig.sport);
  if (sig.dport != nullptr) copy_cut(f.dst_port, sig.dport);
  ++ctx->n_created;
  --ctx->n_left;
  return 0;
}

// The group of a rule file: its name without the last extension.
std::string_view group_name(const char* name) {
  // The search starts at the second character so that a leading dot is no extension: ".rules"
  // stays whole, while "web.attacks.rules" gives "web.attacks".
  const char* dot = name[0] != '\0' ? std::strrchr(name + 1, '.') : nullptr;
  return dot != nullptr ? std::string_view(name, static_cast<size_t>(dot - name)) : std::string_view(name);
}

// A regular file opened for reading; a FIFO or device met in the rule tree
// must not block or be read.
FILE* open_rule_file(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once. The type is then checked
  // on the descriptor itself, so the file checked is the file read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
  // Once fdopen succeeds the stream owns the descriptor; until then it must be closed here.
  if (f == nullptr) close(fd);
  return f;
}

// Reads one line into `buf` without its end of line; a line longer than the
// buffer is skipped whole.  False at the end of the file.
bool read_line(FILE* f, char (&buf)[CLFWBPF_SNORT_MAX_LINE + 1]) {
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') {
      buf[--n] = '\0';
      if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
      return true;
    }
    if (n + 1 < sizeof buf || std::feof(f)) return true;  // the last line, without its end
    int c;
    // Eats the rest of an overlong line, or the next fgets would return its tail as if it were a
    // new line.
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
  }
  return false;
}

struct LoadWalk {
  clfwbpf_snort_sig_load_ctx ctx{'i', nullptr, 0, 0};
};

void load_file(clfwbpf_snort_sig_load_ctx* ctx, const std::string& path, std::string_view group) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(open_rule_file(path), &std::fclose);
  if (f == nullptr) return;
  const vku32 group_id = snort_gen_id_from_name(group.data(), group.size());
  // Marks where this file's filters begin, for giving them back if the file is dropped.
  const int first = ctx->n_created;
  char line[CLFWBPF_SNORT_MAX_LINE + 1];
  while (read_line(f.get(), line)) {
    clfwbpf_snort_signature sig;
    // Needed before the parse, which starts by freeing the signature's strings and would otherwise
    // free stray pointers.
    init_snort_signature(&sig);
    // A line that is no rule (a comment, a blank line) is passed over.
    const bool stop = parse_snort_rule_with_ref(line, &sig) == 0 && append_filter(ctx, sig, group_id) != 0;
    // Runs after failed parses too, since they may leave strings behind. The filter holds its own
    // copies by now.
    clear_snort_signature(&sig);
    if (stop) {
      // A rule without a message, or no room: the file counts for nothing.
      ctx->n_left += ctx->n_created - first;
      // The free count had to be raised first, as it needs the old value: with first 10, 13 made
      // and 5 free, the result is 10 made and 8 free.
      ctx->n_created = first;
      return;
    }
  }
}

int walk_file(const char* name, const char* dir, void* data) {
  auto* w = static_cast<LoadWalk*>(data);
  // Joined without a separator, so `dir` has to end with its slash.
  const std::string path = std::string(dir) + name;
  const std::string_view group = group_name(name);
  // An overlong name is passed over with 0, the same result as a loaded file.
  if (path.size() >= kMaxFilePath || group.size() >= kMaxGroupName) return 0;
  load_file(&w->ctx, path, group);
  return 0;
}

}  // namespace

void init_snort_signature(clfwbpf_snort_signature* sig) {
  // Overwrites the string pointers without freeing them, so a signature that already holds strings
  // must go through clear_snort_signature first.
  std::memset(sig, 0, sizeof *sig);
  sig->proto = BPFP_TCP;
  sig->direction = CLFWBPF_SNORT_DIR_BI;
  sig->flow = BPF_FLOW_BOTH;
}

void clear_snort_signature(clfwbpf_snort_signature* sig) {
  // The pointers are nulled as they are freed, so clearing twice frees nothing twice. The flow and
  // the two flags keep their values.
  for (char** s : {&sig->options, &sig->sport, &sig->dport, &sig->ref, &sig->fixed_ip}) {
    rec_free(*s);
    *s = nullptr;
  }
  sig->sid = 0;
  sig->proto = BPFP_TCP;
  sig->direction = CLFWBPF_SNORT_DIR_BI;
}

int __parse_snort_rule(const char* rule, clfwbpf_snort_signature* sig, int options) {
  // The order matters: clearing frees the old strings, then initialising resets the flow and flags
  // that clearing leaves alone.
  clear_snort_signature(sig);
  init_snort_signature(sig);
  if (rule == nullptr) return SNORT_SHORT_HEADER;
  // A rule disabled with "# " is still a rule of the set.
  const char* p = rule;
  // A '#' at the end of the line is stepped over alone, so the pointer does not pass the
  // terminator.
  if (p[0] == '#') p = p[1] != '\0' ? p + 2 : p + 1;
  p = skip_blanks(p);
  for (int i = 0; i < 7; ++i) {
    const char* end = p;
    while (*end != '\0' && !blank(*end)) ++end;
    // Blanks were already skipped, so an empty field means the line has ended; a blank line stops
    // here at the first field.
    if (end == p) return SNORT_SHORT_HEADER;
    if (const int r = parse_field(i, std::string_view(p, static_cast<size_t>(end - p)), sig); r != 0) return r;
    p = skip_blanks(end);
  }
  if (const int r = parse_options(p, sig); r != 0) return r;
  return check_options(sig, options);
}

int parse_snort_rule(const char* rule, clfwbpf_snort_signature* sig) {
  return __parse_snort_rule(rule, sig, CLFWBPF_SNORT_SID | CLFWBPF_SNORT_FLOW);
}

int parse_snort_rule_with_ref(const char* rule, clfwbpf_snort_signature* sig) {
  return __parse_snort_rule(rule, sig, CLFWBPF_SNORT_SID | CLFWBPF_SNORT_REF | CLFWBPF_SNORT_FLOW);
}

const char* clfwbpf_get_proto_string(int proto) {
  // Indexed by the protocol value, so the order must follow the BPFP_ constants; parse_proto
  // matches against this same table.
  static const char* const kNames[BPFP_N_PROTOS] = {"tcp", "udp", "icmp", "ip"};
  return proto >= 0 && proto < BPFP_N_PROTOS ? kNames[proto] : nullptr;
}

int snort_find_options_field(const char* options, const char* field, size_t* begin, size_t* end) {
  // Takes the first match at any position. In `msg:"a"; sid:5;` the field "sid:" gives begin 13
  // and end 14. The offsets are written only on success.
  const char* at = std::strstr(options, field);
  if (at == nullptr) return 1;
  const char* value = at + std::strlen(field);
  const char* semi = std::strchr(value, ';');
  if (semi == nullptr) return 2;
  *begin = static_cast<size_t>(value - options);
  *end = static_cast<size_t>(semi - options);
  return 0;
}

vku32 snort_gen_id_from_name(const char* name, size_t len) {
  MD5_CTX ctx;
  vku8 digest[MD5_DIGEST_LEN];
  MD5Init(&ctx);
  MD5Update(&ctx, name, static_cast<vku32>(len));
  MD5Final(digest, &ctx);
  // Built by shifts, so the id does not depend on the machine's byte order: digest bytes 01 02 03
  // 04 give 0x04030201.
  return vku32{digest[0]} | vku32{digest[1]} << 8 | vku32{digest[2]} << 16 | vku32{digest[3]} << 24;
}

int clfwbpf_load_ids_filters(clfwbpf_ids_filter** p_flts, int* p_n_flts) {
  if (p_flts == nullptr || p_n_flts == nullptr) return -1;
  *p_flts = nullptr;
  *p_n_flts = 0;
  LoadWalk w;
  const std::string dir = vk_root_path(CLFWBPF_SNORT_RULES_DIR);
  if (vkPercorrePathWorkingFiles(dir.c_str(), walk_file, nullptr, nullptr, &w) != 0) {
    // A failed walk discards the filters already made, and the caller keeps the null array and
    // zero count set above.
    rec_free(w.ctx.filters);
    return CLFWBPF_SNORT_NO_DIR;
  }
  clfwbpf_snort_sig_load_ctx& c = w.ctx;
  if (c.n_created == 0) {
    // An array can exist with no filters in it, when the files that filled it were all dropped.
    rec_free(c.filters);
    return 0;
  }
  if (c.n_left > 0) {
    // Shrunk once to what was made; when that fails the larger array is as good.
    if (auto* fit = static_cast<clfwbpf_ids_filter*>(rec_calloc(c.n_created, sizeof(clfwbpf_ids_filter)))) {
      // With 450 filters in 800 slots, the caller gets an array of exactly 450.
      std::memcpy(fit, c.filters, sizeof(clfwbpf_ids_filter) * c.n_created);
      rec_free(c.filters);
      c.filters = fit;
    }
  }
  *p_flts = c.filters;
  *p_n_flts = c.n_created;
  return 0;
}
