// The web proxy's settings as tables: the settings record with its three
// blocked-file sections, the login page and the header maps, each embedded
// as a document of its own.
#include "records/proxies/http_doc.h"

#include <cstdint>

#include "records/core/entity_doc.h"
#include "records/profiles/site_doc.h"

namespace {

// ---- the login page of site-login sessions

constexpr RecBytesSpec kCert = REC_BYTES_SPEC(http_site_login, cert_len, "cert_len");
// Ties the buffer to the member and the element that hold its length. The `key_len` row in the
// table below is marked RF_NO_READ, so on reading the member is set together with the buffer
// alone.
constexpr RecBytesSpec kKey = REC_BYTES_SPEC(http_site_login, key_len, "key_len");
// The logo row adds RF_OMIT_EMPTY, so a page without a logo gets no `logo_data` element. The
// certificate and key rows do not carry that flag.
constexpr RecBytesSpec kLoginLogo = REC_BYTES_SPEC(http_site_login, logo_size, "logo_size");

// The lengths are read with their buffers (a buffer whose data is missing or
// shorter than its length is none, with length 0), never on their own.
constexpr RecField kSiteLoginRows[] = {
    RF_NUM(http_site_login, enable, "enable", 0, 0),
    RF_BYTES(http_site_login, cert_buf, "cert_buf", RF_BAD_NONE, kCert),
    RF_BYTES(http_site_login, key_buf, "key_buf", RF_BAD_NONE, kKey),
    RF_STR(http_site_login, key_pass, "key_pass", RF_STR_ALWAYS),
    RF_TEXT(http_site_login, title, "title", 0),
    RF_STR(http_site_login, login_instructions, "login_instructions", RF_STR_ALWAYS),
    RF_NUM(http_site_login, cert_len, "cert_len", RF_NO_READ, 0),
    RF_NUM(http_site_login, key_len, "key_len", RF_NO_READ, 0),
    RF_NUM(http_site_login, timeout, "timeout", 0, 14400),
    RF_TEXT(http_site_login, redirectURL, "redirectURL", 0),
    RF_NUM(http_site_login, flags, "flags", 0, 1),
    RF_TEXT(http_site_login, logo_name, "logo_name", 0),
    RF_NUM(http_site_login, logo_format, "logo_format", 0, HTTP_SITE_LOGIN_LOGO_PNG),
    RF_NUM(http_site_login, logo_size, "logo_size", RF_NO_READ, 0),
    RF_BYTES(http_site_login, logo_data, "logo_data", RF_BAD_NONE | RF_OMIT_EMPTY, kLoginLogo),
};
// The record mixes texts held inside it, such as `title`, with allocated ones, such as `key_pass`,
// and allocated buffers. Freeing the record alone is not enough; its fields have to be released
// through these rows.
constexpr RecTable kSiteLoginTable = REC_TABLE(http_site_login, kSiteLoginRows);

// ---- header maps

struct header_slot {
  char* text;
};
// The headers of a map are an array of char*, walked as an array of header_slot. With a different
// size the second header would already be read from the wrong place.
static_assert(sizeof(header_slot) == sizeof(char*));

// An absent entry is written as an empty header and an empty header reads
// as an absent entry.
constexpr RecField kHeaderRows[] = {RF_STR(header_slot, text, "", 0)};
// The row has an empty name because the text sits directly in the `header` element, with no child
// element around it.
constexpr RecTable kHeader = REC_TABLE(header_slot, kHeaderRows);
// A count of headers that the elements present do not back fails before
// anything is allocated; one without its array cannot be written.
constexpr RecRepeatSpec kHeaders{.elem = &kHeader,
                                 .store = RS_ARRAY,
                                 .count_off = REC_OFF(http_header_map, n_headers),
                                 .count_kind = REC_KIND(http_header_map, n_headers),
                                 .null_rc = REC_INVALID_PARAMETER,
                                 .wrapper_always = true};
// The slash in `headers/header` names a wrapper and the repeated element inside it. The count is a
// separate element, `n_headers`, beside the wrapper and not within it.
constexpr RecField kHeaderMapRows[] = {
    RF_TEXT(http_header_map, server, "server", RF_REQ),
    RF_NUM(http_header_map, n_headers, "n_headers", 0, 0),
    RF_REPEAT(http_header_map, headers, "headers/header", 0, kHeaders),
};
constexpr RecTable kHeaderMap = REC_TABLE(http_header_map, kHeaderMapRows);
// The offsets belong to two different records: `next` and `prev` lie in each map, while `last`
// lies in the list that holds them. The pointer to the first map is the member named by the row
// that uses this. A count of -1 reads as no maps.
constexpr RecRepeatSpec kMaps{.elem = &kHeaderMap,
                              .store = RS_LIST,
                              .count_name = "n_header_maps",
                              .next_off = offsetof(http_header_map, next),
                              .prev_off = offsetof(http_header_map, prev),
                              .last_off = offsetof(http_header_map_list, last),
                              .negative_as_zero = true,
                              .wrapper_always = true};
constexpr RecField kHeaderMapListRows[] = {
    RF_REPEAT(http_header_map_list, first, "header_maps/header_map", 0, kMaps),
};
// Describes the list record with its `first` and `last` pointers, not a single map. Releasing
// through this table therefore takes the whole chain.
constexpr RecTable kHeaderMapListTable = REC_TABLE(http_header_map_list, kHeaderMapListRows);

// ---- the settings

// Switches that mean nothing without the element they depend on.
constexpr RecMemberRef kJava[] = {REC_MEMBER(http_reg, java)};
// The list names the members that are reset when the row using it finds no element. A document
// with `cache` 1 and no `ip_cache` thus reads with `cache` 0.
constexpr RecMemberRef kCache[] = {REC_MEMBER(http_reg, cache)};
// Used by `port_cache`, which resets two members: without a port the address is of no use either,
// so both the switch and `ip_cache` go.
constexpr RecMemberRef kCachePeer[] = {REC_MEMBER(http_reg, cache), REC_MEMBER(http_reg, ip_cache)};
constexpr RecMemberRef kRedirect[] = {REC_MEMBER(http_reg, redirect)};
constexpr RecMemberRef kSplash[] = {REC_MEMBER(http_reg, mostrar_splash)};
// Shared by two rows: SSL is switched off when `ssl_size` is missing and also when the entities
// themselves are.
constexpr RecMemberRef kSsl[] = {REC_MEMBER(http_reg, ssl)};
constexpr RecMemberRef kAv[] = {REC_MEMBER(http_reg, av_enabled)};

// The entities are packed in the entity packer's default mode; the count
// becomes the number of entities read back.
constexpr RecEmbedSpec kSslEnts{.doc = &kEntityDoc,
                                .count_off = REC_OFF(http_reg, ssl_size),
                                .count_kind = REC_KIND(http_reg, ssl_size),
                                .policy = RE_COUNT_FROM_DOC,
                                .pack_flag = 0,
                                .missing_ok = true};
// Points to the same description that the stand-alone login page functions use, so a change to its
// rows alters both the embedded and the separate document.
constexpr RecEmbedSpec kSiteLogin = REC_EMBED_ONE_SPEC(kSiteLoginDoc, 0);
constexpr RecEmbedSpec kHeaderMaps = REC_EMBED_ONE_SPEC(kHeaderMapDoc, 0);

// Name lists: their byte length under the list's name and `_len`, then the
// Base64; neither for no list, and no list when either cannot be read.
constexpr vku16 kNameListForm = RL_SIZE_OPTIONAL | RL_BAD_DATA_NONE;
// Unlike the messenger's lists, which have an element for each name, a whole list here is a single
// element. No item name or width is therefore given.
constexpr RecListSpec kUserAgents{"user_agent_list_len", kNameListForm};
constexpr RecListSpec kRewriteOld{"url_rewrite_old_len", kNameListForm};
// Old and new texts are packed as two independent lists, each with a length of its own.
constexpr RecListSpec kRewriteNew{"url_rewrite_new_len", kNameListForm};
constexpr RecListSpec kStripOld{"hdr_stripping_old_len", kNameListForm};
constexpr RecListSpec kStripNew{"hdr_stripping_new_len", kNameListForm};

// The logo follows the record's fixed part in the same allocation.
constexpr RecBytesSpec kCliLogo{nullptr, REC_OFF(http_reg, cli_auth_logo_size), REC_KIND(http_reg, cli_auth_logo_size)};

// Each row that resets a switch stands below that switch; keep it so, because a switch read after
// its reset would be set again. `ssl_size` comes before `ssl_ents`, which is handled only when the
// size is not 0 and then replaces it: a stated 5 with 3 entities read ends as 3.
// `cli_auth_logo_size` likewise precedes the logo bytes it measures. When `url_ent_name` is
// missing, the name is taken from a whole entity under `url_ent`. The two URL texts marked
// RF_BAD_FAILS make the read fail if they are bad.
constexpr RecField kHttpRows[] = {
    RF_NUM(http_reg, cache, "cache", 0, 0),
    RF_NUM(http_reg, java, "java", 0, 0),
    RF_NUM(http_reg, wlp, "wlp", 0, 0),
    RF_NUM(http_reg, ssl, "ssl", 0, 0),
    RF_NUM(http_reg, redirect, "redirect", 0, 0),
    RF_CLEARS(RF_NUM(http_reg, autentica_http, "autentica_http", 0, 0), kJava),
    RF_CLEARS(RF_TEXT(http_reg, ip_cache, "ip_cache", 0), kCache),
    RF_CLEARS(RF_TEXT(http_reg, url, "url", 0), kRedirect),
    RF_NUM(http_reg, mostrar_splash, "mostrar_splash", 0, 0),
    RF_CLEARS(RF_TEXT(http_reg, splash_url, "splash_url", 0), kSplash),
    RF_NUM(http_reg, client_timeout, "client_timeout", 0, 30),
    RF_NUM(http_reg, keep_alive_timeout, "keep_alive_timeout", 0, 10),
    RF_NUM(http_reg, server_timeout, "server_timeout", 0, 180),
    RF_NUM(http_reg, https_timeout, "https_timeout", 0, 180),
    RF_CLEARS(RF_NUM(http_reg, port_cache, "port_cache", 0, 0), kCachePeer),
    RF_NUM(http_reg, n_procs, "n_procs", 0, 20),
    // A negative count counts no entities.
    RF_CLEARS(RF_RANGE(RF_NUM(http_reg, ssl_size, "ssl_size", 0, 0), 0, INT16_MAX), kSsl),
    RF_NUM(http_reg, hit_list_timeout, "hit_list_timeout", 0, 15),
    RF_ALT_DOC(RF_TEXT(http_reg, url_ent_name, "url_ent_name", 0), "url_ent", kEntityDoc, Entity, name),
    RF_NUM(http_reg, av_enabled, "av_enabled", 0, 0),
    RF_CLEARS(RF_TEXT(http_reg, av_ent_name, "av_ent_name", 0), kAv),
    RF_NUM(http_reg, av_refresh_t, "av_refresh_t", 0, 5),
    RF_NUM(http_reg, av_max_downloads, "av_max_downloads", 0, 5),
    RF_NUM(http_reg, av_max_retry, "av_max_retry", 0, 3),
    RF_TEXT(http_reg, av_url, "av_url", RF_BAD_FAILS),
    RF_TEXT(http_reg, blocked_files_url, "blocked_files_url", RF_BAD_FAILS),
    RF_NUM(http_reg, blocked_files_pars, "blocked_files_pars", 0, 0),
    RF_INLINE(http_reg, av_online, "av_online", 0, kHttpAvTable),
    RF_INLINE(http_reg, av_download, "av_download", 0, kHttpAvTable),
    RF_INLINE(http_reg, block_files, "block_files", 0, kHttpAvTable),
    RF_NUM(http_reg, flags, "flags", 0, 0),
    RF_NUM(http_reg, block_site_pars, "block_site_pars", 0, 0),
    RF_NUM(http_reg, check_user_agent, "check_user_agent", 0, 0),
    RF_TEXT(http_reg, cli_auth_title, "cli_auth_title", 0),
    RF_NUM(http_reg, cli_auth_skey, "cli_auth_skey", 0, 0),
    RF_NUM(http_reg, cli_auth_domain, "cli_auth_domain", 0, 1),
    RF_TEXT(http_reg, cli_auth_logo, "cli_auth_logo", 0),
    RF_NUM(http_reg, cli_auth_logo_format, "cli_auth_logo_format", 0, HTTP_LOGO_PNG),
    RF_NUM(http_reg, cli_auth_logo_size, "cli_auth_logo_size", 0, 0),
    RF_NUM(http_reg, cli_auth_use_logo, "cli_auth_use_logo", 0, 0),
    RF_TAIL(http_reg, cli_auth_logo_data, "cli_auth_logo_data", 0, kCliLogo),
    RF_NUM(http_reg, av_download_http_screen, "av_download_http_screen", 0, 1),
    RF_CLEARS(RF_WHEN(http_reg, ssl_size, RF_EMBED(http_reg, ssl_ents, "ssl_ents", 0, kSslEnts)), kSsl),
    RF_ENTLIST(http_reg, user_agent_list, "user_agent_list", RF_OMIT_EMPTY, kUserAgents),
    RF_ENTLIST(http_reg, url_rewrite_old, "url_rewrite_old", RF_OMIT_EMPTY, kRewriteOld),
    RF_ENTLIST(http_reg, url_rewrite_new, "url_rewrite_new", RF_OMIT_EMPTY, kRewriteNew),
    RF_ENTLIST(http_reg, hdr_stripping_old, "hdr_stripping_old", RF_OMIT_EMPTY, kStripOld),
    RF_ENTLIST(http_reg, hdr_stripping_new, "hdr_stripping_new", RF_OMIT_EMPTY, kStripNew),
    RF_EMBED_ONE(http_reg, s_login, "site_login", 0, kSiteLogin),
    RF_EMBED_ONE(http_reg, header_maps, "header_maps", 0, kHeaderMaps),
};
// The size given here covers the fixed part only. A record that was read is longer by
// `cli_auth_logo_size` bytes, so copying sizeof(http_reg) bytes would cut the logo off.
constexpr RecTable kHttpTable = REC_TABLE(http_reg, kHttpRows);

}  // namespace

// No flag keeps the old contents on empty input, so the caller's record is zeroed in that case
// too.
const RecDocSpec kSiteLoginDoc{.collection = "site_login", .rows = &kSiteLoginTable};
// With no collection, the count and the maps stand directly under the root of the document. Empty
// input leaves the list alone, in contrast to the login page.
const RecDocSpec kHeaderMapDoc{.rows = &kHeaderMapListTable, .flags = RD_NO_COLLECTION | RD_KEEP_ON_EMPTY};
const RecDocSpec kHttpDoc{.collection = "HTTP", .rows = &kHttpTable};

int empacota_http(char** text, int* len, const http_reg* reg) { return rec_pack_one(&kHttpDoc, text, len, reg); }

// The record and its logo come back as one block, while entities, lists and the embedded records
// are separate allocations. libera_http_reg therefore releases the fields first and frees the
// block last.
int desempacota_http(const char* text, int len, http_reg** reg) {
  return rec_unpack_one_new(&kHttpDoc, text, len, reinterpret_cast<void**>(reg));
}

int empacota_site_login(char** text, int* len, const http_site_login* login) {
  return rec_pack_one(&kSiteLoginDoc, text, len, login);
}

// Release what the record owns before reusing it: the zeroing that comes before the read would
// lose those pointers.
int desempacota_site_login(const char* text, int len, http_site_login* login) {
  return rec_unpack_one(&kSiteLoginDoc, text, len, login);
}

int empacota_http_header_map(char** text, int* len, const http_header_map_list* list) {
  // Checked here because the engine treats a missing record as no document and success, as the
  // settings packer shows, whereas a missing list has to be an error.
  if (list == nullptr) return -1;
  return rec_pack_one(&kHeaderMapDoc, text, len, list);
}

// The document carries only the order of the maps; `next`, `prev` and `last` are rebuilt from it
// through kMaps.
int desempacota_http_header_map(const char* text, int len, http_header_map_list* list) {
  return rec_unpack_one(&kHeaderMapDoc, text, len, list);
}
