// The web-proxy settings document with its embedded login page and header
// maps.  The login page's certificate and encrypted key come from the real
// openssl and are checked by it after the round trip; every document is
// checked by xmllint.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "proxy_doc_check.h"
#include "records/core/entity_doc.h"
#include "records/libera.h"
#include "records/proxies/http_doc.h"
#include "support/recfixtures.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (its header comes with clang only).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

// ---------------------------------------------------------------- helpers

struct HttpReading {
  // The pointer starts as a non-null junk value, so a null seen later must have been stored by the
  // reader. A reader that left it alone would make the null checks fail.
  http_reg* reg = reinterpret_cast<http_reg*>(1);
  int rc = 0;
  explicit HttpReading(const std::string& doc) {
    rc = desempacota_http(doc.c_str(), static_cast<int>(doc.size()), &reg);
  }
  // Runs for failed readings too, where the pointer is already null, so the release function has
  // to accept a pointer to null as well as a filled record, and must leave null behind in both
  // cases.
  ~HttpReading() {
    libera_http_reg(&reg);
    EXPECT_EQ(reg, nullptr);
  }
  // Each reading owns its record. A copy would hold the same pointer and release the record a
  // second time.
  HttpReading(const HttpReading&) = delete;
  HttpReading& operator=(const HttpReading&) = delete;
};

std::string pack_http(const http_reg* reg) { return packed(empacota_http, reg); }

std::string http_doc(const std::string& inner) { return "<data><HTTP>" + inner + "</HTTP></data>"; }

// An embedded document as the toolkit places it under `name`.
std::string embedded(const char* name, const std::string& data) {
  // The inner document goes in as plain child markup, not as escaped text, so callers must pass
  // well-formed XML without a declaration of its own.
  return std::string("<") + name + "><xml_version>1.0</xml_version><xml_data>" + data + "</xml_data></" + name + ">";
}

std::string bytes_of(const vku8* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The copy is raw bytes with no terminator added here, so the matching length field has to be set
// beside it. The record that receives the buffer owns it and releases it.
vku8* buf_of(const std::string& s) {
  vku8* b = make_buf(s.size());
  std::memcpy(b, s.data(), s.size());
  return b;
}

http_header_map* new_map(const char* server, std::vector<const char*> headers) {
  auto* m = new_rec<http_header_map>();
  std::strcpy(m->server, server);
  m->n_headers = static_cast<vku32>(headers.size());
  // With no headers the array pointer is left alone and no zero-sized block is made, so an empty
  // map has a count of 0 and no array.
  if (!headers.empty()) m->headers = static_cast<char**>(rec_calloc(headers.size(), sizeof(char*)));
  // A null entry is kept as a null slot because strdup may not be given null. It still counts
  // towards n_headers, which is how a test describes an absent header inside a map.
  for (size_t i = 0; i < headers.size(); i++) m->headers[i] = headers[i] ? rec_strdup(headers[i]) : nullptr;
  return m;
}

// The list takes over the map. On an empty list last is null, so the map becomes first; otherwise
// it is hung on the old last map's next. The prev link must be taken before last is moved, or the
// map would point at itself.
void append_map(http_header_map_list* l, http_header_map* m) {
  m->prev = l->last;
  (l->last ? l->last->next : l->first) = m;
  l->last = m;
}

// The largest single allocation made while `f` runs (0 where the
// sanitizer's hooks are not there to tell).
#if defined(__SANITIZE_ADDRESS__)
size_t g_largest = 0;
// Called from inside the allocator, so it only compares and stores a number. Allocating here would
// call the hook again.
void note_alloc(const volatile void*, size_t size) {
  if (size > g_largest) g_largest = size;
}
void note_free(const volatile void*) {}
size_t largest_allocation(const std::function<void()>& f) {
  g_largest = 0;
  // The hooks are in place only while f runs. A failing ASSERT inside f returns from the lambda
  // alone, so the line that removes them is still reached.
  __sanitizer_install_malloc_and_free_hooks(note_alloc, note_free);
  f();
  __sanitizer_install_malloc_and_free_hooks(nullptr, nullptr);
  return g_largest;
}
#else
// The work still runs without the hooks, so the checks inside f count in every build. The 0
// returned then passes the callers' upper bounds without proving anything about memory.
size_t largest_allocation(const std::function<void()>& f) {
  f();
  return 0;
}
#endif

// ------------------------------------------------- the whole record, twice

TEST(HttpDoc, EveryPartRoundTripsAndTheLoginCertificateAndKeyStayUsable) {
  TestRoot root;
  const std::string cert_path = root / "cert.pem", key_path = root / "key.pem";
  ASSERT_EQ(run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-passout", "pass:P", "-keyout", key_path,
                      "-out", cert_path, "-subj", "/CN=site-login", "-days", "2"}),
            0);
  const std::string cert = root.read("/cert.pem"), key = root.read("/key.pem");
  // Makes sure the key really is encrypted. With a plain key, the later openssl run with the
  // passphrase would succeed whatever had happened to it.
  ASSERT_NE(key.find("ENCRYPTED"), std::string::npos);

  // The length 7 is given because the data has a zero byte after PNG; without it the string would
  // stop at four bytes. A logo handled as text anywhere on the way would be cut there.
  const std::string logo = std::string("\x89PNG\0\x01\x02", 7);
  // The client logo lives in the tail of the record itself, not in a buffer of its own, so the
  // block must be larger than the struct by the logo's 7 bytes.
  auto* h = static_cast<http_reg*>(rec_calloc(1, sizeof(http_reg) + logo.size()));
  h->cache = h->java = h->wlp = h->ssl = h->redirect = h->autentica_http = 1;
  std::strcpy(h->ip_cache, "10.0.0.9");
  h->port_cache = 3128;
  std::strcpy(h->url, "http://r.example/");
  h->mostrar_splash = 1;
  std::strcpy(h->splash_url, "http://s.example/");
  h->client_timeout = 31;
  h->n_procs = 4;
  h->hit_list_timeout = 16;
  // A nameless host is left out by the entity packer, so the reader counts
  // two entities where the record said three.
  h->ssl_ents = static_cast<Entity*>(rec_calloc(3, sizeof(Entity)));
  h->ssl_ents[0] = make_host("h1", "10.1.1.1");
  h->ssl_ents[1] = make_host("", "10.1.1.2");
  h->ssl_ents[2] = make_host("h3", "10.1.1.3");
  h->ssl_size = 3;
  std::strcpy(h->url_ent_name, "urls");
  h->av_enabled = 1;
  std::strcpy(h->av_ent_name, "av-agent");
  // Differs from the default of 3, so reading back 9 shows that the value came from the document.
  h->av_max_retry = 9;
  std::strcpy(h->av_url, "http://av/");
  h->av_online.mime_types = make_list({"application/x-a", "text/b"});
  // A negative value shows that the sign survives the trip through text.
  h->av_online.action_cypher = -1;
  h->av_download.extensions = make_list({"exe"});
  h->block_files.excluded_sites_ents = make_list({"site1"});
  h->block_files.action_corrupt = 2;
  std::strcpy(h->blocked_files_url, "http://blocked/");
  // Sets the highest and the lowest bit, so the number is above the signed 32-bit range and must
  // be written and read as unsigned.
  h->flags = 0x80000001u;
  h->check_user_agent = 1;
  h->user_agent_list = make_list({});  // the final empty name alone: one byte
  // The matching old list is left null on purpose: the document must then contain neither that
  // list nor its length.
  h->url_rewrite_new = make_list({"new-a", "new-b"});
  h->hdr_stripping_old = make_list({"Via"});
  h->hdr_stripping_new = make_list({"X-Via"});
  // The null in the middle checks that an absent header keeps its position, so that X-C is still
  // the third entry after reading.
  append_map(&h->header_maps, new_map("a.example", {"X-A", nullptr, "X-C"}));
  append_map(&h->header_maps, new_map("b.example", {}));
  http_site_login& s = h->s_login;
  s.enable = 1;
  s.cert_buf = buf_of(cert);
  s.cert_len = static_cast<vki32>(cert.size());
  s.key_buf = buf_of(key);
  s.key_len = static_cast<vki32>(key.size());
  s.key_pass = rec_strdup("P");
  std::strcpy(s.title, "Sign in");
  // The byte e9 is not valid UTF-8 by itself, so the document has to carry the character in a form
  // xmllint accepts, and the reader has to turn it back into this single byte.
  s.login_instructions = rec_strdup("Use your \xe9 account");  // Latin-1
  s.timeout = 600;
  s.flags = 3;
  std::strcpy(s.logo_name, "l.gif");
  s.logo_format = HTTP_SITE_LOGIN_LOGO_GIF;
  s.logo_data = buf_of("GIF89");
  s.logo_size = 5;
  std::strcpy(s.redirectURL, "http://after/");
  std::strcpy(h->cli_auth_title, "Client");
  // The reader's default for this field is 1, so a 0 survives only if the packer writes it out
  // instead of skipping it as empty.
  h->cli_auth_domain = 0;
  h->cli_auth_use_logo = 1;
  h->cli_auth_logo_format = HTTP_LOGO_JPG;
  h->cli_auth_logo_size = static_cast<vku32>(logo.size());
  std::memcpy(h->cli_auth_logo_data, logo.data(), logo.size());

  // The login page and the header maps are also packed by their own functions, since each is a
  // complete document as well as a part of this one. All three texts are made before the record is
  // released.
  const std::string first = pack_http(h);
  const std::string login_alone = packed(empacota_site_login, &h->s_login);
  const std::string maps_alone = packed(empacota_http_header_map, &h->header_maps);
  libera_http_reg(&h);
  for (const std::string& d : {first, login_alone, maps_alone}) expect_valid_doc(d);
  // The packer writes the count held in the record, 3, though only two entities go into the
  // document. The reader corrects it to 2, as checked below.
  EXPECT_EQ(xpath(first, "string(/data/HTTP/ssl_size)"), "3");
  EXPECT_EQ(xpath(first, "count(/data/HTTP/url_rewrite_old) + count(/data/HTTP/url_rewrite_old_len)"), "0");
  EXPECT_EQ(xpath(first, "string(/data/HTTP/user_agent_list_len)"), "1");
  EXPECT_EQ(xpath(first, "name(/data/HTTP/*[last()])"), "header_maps");

  // Declared outside the block so that the text outlives the first reading, whose record is
  // released when the block ends.
  std::string second;
  {
    HttpReading r(first);
    ASSERT_EQ(r.rc, 0);
    const http_reg* g = r.reg;
    EXPECT_EQ(g->ssl_size, 2) << "recounted";
    ASSERT_NE(g->ssl_ents, nullptr);
    EXPECT_STREQ(g->ssl_ents[1].name, "h3");
    // Six switches that are each set to 1 must add up to 6, so a lost one shows as a smaller sum.
    EXPECT_EQ(g->cache + g->java + g->ssl + g->redirect + g->mostrar_splash + g->av_enabled, 6);
    EXPECT_EQ(g->av_max_retry, 9);
    EXPECT_EQ(names_text(g->av_online.mime_types), "[application/x-a,text/b,]");
    EXPECT_EQ(g->av_online.action_cypher, -1);
    EXPECT_EQ(names_text(g->block_files.excluded_sites_ents), "[site1,]");
    EXPECT_EQ(names_text(g->user_agent_list), "[]") << "a one-byte list is a list";
    EXPECT_EQ(g->url_rewrite_old, nullptr);
    EXPECT_EQ(g->flags, 0x80000001u);
    const http_header_map* m = g->header_maps.first;
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->n_headers, 3u);
    EXPECT_STREQ(m->headers[0], "X-A");
    EXPECT_EQ(m->headers[1], nullptr) << "an absent header stays absent";
    EXPECT_STREQ(m->headers[2], "X-C");
    ASSERT_NE(m->next, nullptr);
    // The reader has to rebuild the links in both directions and the list's last pointer, not just
    // the chain from first.
    EXPECT_EQ(m->next->prev, m);
    EXPECT_EQ(g->header_maps.last, m->next);
    EXPECT_EQ(m->next->n_headers, 0u);
    EXPECT_EQ(m->next->headers, nullptr);
    const http_site_login& l = g->s_login;
    ASSERT_EQ(l.cert_len, static_cast<vki32>(cert.size()));
    ASSERT_EQ(l.key_len, static_cast<vki32>(key.size()));
    EXPECT_EQ(bytes_of(l.cert_buf, cert.size()), cert);
    EXPECT_EQ(bytes_of(l.key_buf, key.size()), key);
    EXPECT_STREQ(l.key_pass, "P");
    EXPECT_STREQ(l.login_instructions, "Use your \xe9 account");
    EXPECT_EQ(l.timeout, 600u);
    EXPECT_EQ(l.logo_format, HTTP_SITE_LOGIN_LOGO_GIF);
    ASSERT_EQ(l.logo_size, 5u);
    EXPECT_EQ(bytes_of(l.logo_data, 5), "GIF89");
    ASSERT_EQ(g->cli_auth_logo_size, logo.size());
    EXPECT_EQ(bytes_of(g->cli_auth_logo_data, logo.size()), logo);
    EXPECT_EQ(g->cli_auth_domain, 0);

    // Equal bytes were checked above. Here openssl also parses the returned certificate and opens
    // the returned key with its passphrase.
    root.write("/cert-back.pem", bytes_of(l.cert_buf, cert.size()));
    root.write("/key-back.pem", bytes_of(l.key_buf, key.size()));
    EXPECT_EQ(run_tool({"openssl", "x509", "-noout", "-in", root / "cert-back.pem"}), 0);
    EXPECT_EQ(run_tool({"openssl", "pkey", "-passin", "pass:P", "-noout", "-in", root / "key-back.pem"}), 0);
    second = pack_http(g);
  }
  expect_valid_doc(second);
  EXPECT_EQ(xpath(second, "string(/data/HTTP/ssl_size)"), "2");
  HttpReading again(second);
  ASSERT_EQ(again.rc, 0);
  // The second and third texts are compared, not the first and second, because the entity count
  // changes from 3 to 2 on the first reading. From then on packing and reading must change
  // nothing.
  EXPECT_EQ(pack_http(again.reg), second);
}

// --------------------------------------------------------- reading rules

TEST(HttpDoc, MissingElementsTakeTheirDefaultsAndClearTheSwitchesThatNeedThem) {
  // Two entities are embedded so that the case can show which one is used: the name of the first
  // becomes url_ent_name, and only when no url_ent_name element is present.
  const std::string ents2 = embedded(
      "url_ent",
      "<data><Entities><n_entity>2</n_entity><entity><name>first-url-entity</name><type>26</type><flags>0</flags>"
      "</entity><entity><name>second</name><type>26</type><flags>0</flags></entity></Entities></data>");
  struct Case {
    const char* what;
    std::string inner;
    // Each check gets a record that was read with code 0. Lacking or unusable optional parts are
    // not errors here; they give defaults, nulls or cleared switches.
    std::function<void(const http_reg*)> check;
  } cases[] = {
      {"nothing at all", "",
       [](const http_reg* r) {
         EXPECT_EQ(r->client_timeout, 30);
         EXPECT_EQ(r->keep_alive_timeout, 10);
         EXPECT_EQ(r->server_timeout, 180);
         EXPECT_EQ(r->https_timeout, 180);
         EXPECT_EQ(r->n_procs, 20);
         EXPECT_EQ(r->hit_list_timeout, 15);
         EXPECT_EQ(r->av_refresh_t, 5);
         EXPECT_EQ(r->av_max_downloads, 5);
         EXPECT_EQ(r->av_max_retry, 3);
         EXPECT_EQ(r->cli_auth_domain, 1);
         EXPECT_EQ(r->av_download_http_screen, 1);
         EXPECT_EQ(r->s_login.timeout, 0u) << "no login page is all zero";
         EXPECT_EQ(r->s_login.flags, 0u);
         EXPECT_EQ(r->header_maps.first, nullptr);
         EXPECT_EQ(names_text(r->block_files.mime_types), "[]") << "a missing section has empty type lists";
         EXPECT_EQ(names_text(r->block_files.extensions), "[]");
         EXPECT_EQ(r->block_files.excluded_sites_ents, nullptr);
       }},
      {"java without autentica_http", "<java>1</java>", [](const http_reg* r) { EXPECT_EQ(r->java, 0); }},
      {"java with autentica_http", "<java>1</java><autentica_http>1</autentica_http>",
       [](const http_reg* r) { EXPECT_EQ(r->java, 1); }},
      {"ip_cache without port_cache", "<cache>1</cache><ip_cache>10.0.0.1</ip_cache>",
       [](const http_reg* r) {
         // The upstream cache needs both address and port. With the port absent the switch goes
         // off and the address that was read is dropped too, so no half-set pair remains.
         EXPECT_EQ(r->cache, 0);
         EXPECT_STREQ(r->ip_cache, "");
       }},
      {"port_cache without ip_cache", "<cache>1</cache><port_cache>3128</port_cache>",
       [](const http_reg* r) { EXPECT_EQ(r->cache, 0); }},
      {"a whole upstream cache", "<cache>1</cache><ip_cache>10.0.0.1</ip_cache><port_cache>3128</port_cache>",
       [](const http_reg* r) {
         EXPECT_EQ(r->cache, 1);
         EXPECT_STREQ(r->ip_cache, "10.0.0.1");
       }},
      {"redirect, splash and antivirus without their texts",
       "<redirect>1</redirect><mostrar_splash>1</mostrar_splash><av_enabled>1</av_enabled>",
       [](const http_reg* r) { EXPECT_EQ(r->redirect + r->mostrar_splash + r->av_enabled, 0); }},
      {"ssl_size 3 without entities", "<ssl>1</ssl><ssl_size>3</ssl_size>",
       [](const http_reg* r) {
         // A count without entities is not kept: ssl_size falls back to 0, and with no entities
         // left the ssl switch is cleared.
         EXPECT_EQ(r->ssl, 0);
         EXPECT_EQ(r->ssl_size, 0);
         EXPECT_EQ(r->ssl_ents, nullptr);
       }},
      {"ssl without ssl_size", "<ssl>1</ssl>", [](const http_reg* r) { EXPECT_EQ(r->ssl, 0); }},
      {"the older URL entity", ents2, [](const http_reg* r) { EXPECT_STREQ(r->url_ent_name, "first-url-entity"); }},
      {"url_ent_name over the older form", "<url_ent_name>now</url_ent_name>" + ents2,
       [](const http_reg* r) { EXPECT_STREQ(r->url_ent_name, "now"); }},
      {"name lists: empty length, short data, bad data",
       "<user_agent_list_len>0</user_agent_list_len><user_agent_list>YQA=</user_agent_list>"
       "<url_rewrite_old_len>10</url_rewrite_old_len><url_rewrite_old>YQA=</url_rewrite_old>"
       "<url_rewrite_new_len>3</url_rewrite_new_len><url_rewrite_new>@@@</url_rewrite_new>"
       "<hdr_stripping_old>YQA=</hdr_stripping_old>",
       [](const http_reg* r) {
         // YQA= is base64 for the two bytes "a" and zero. Length 0 gives no list; length 10 keeps
         // the two bytes and fills the other eight with zeros, which reads as one name and the
         // closing empty one; data that is not base64, or has no length element, gives no list.
         EXPECT_EQ(r->user_agent_list, nullptr);
         EXPECT_EQ(names_text(r->url_rewrite_old), "[a,]") << "zero-padded";
         EXPECT_EQ(r->url_rewrite_new, nullptr);
         EXPECT_EQ(r->hdr_stripping_old, nullptr);
       }},
      {"logo data not looked at for size 0",
       "<cli_auth_logo_size>0</cli_auth_logo_size><cli_auth_logo_data>@@</cli_auth_logo_data>",
       [](const http_reg* r) { EXPECT_EQ(r->cli_auth_logo_size, 0u); }},
      {"logo shorter than its size",
       "<cli_auth_logo_size>4</cli_auth_logo_size><cli_auth_logo_data>YWJj</cli_auth_logo_data>",
       [](const http_reg* r) { EXPECT_EQ(r->cli_auth_logo_size, 0u); }},
      {"a login page without timeout and flags", embedded("site_login", "<data><site_login/></data>"),
       [](const http_reg* r) {
         // These two defaults belong to a login page that is present but silent about them.
         // Without any site_login element the same fields stay 0, as the first case checks.
         EXPECT_EQ(r->s_login.timeout, 14400u);
         EXPECT_EQ(r->s_login.flags, 1u);
         ASSERT_NE(r->s_login.key_pass, nullptr);
         EXPECT_STREQ(r->s_login.key_pass, "");
       }},
  };
  for (const Case& c : cases) {
    HttpReading r(http_doc(c.inner));
    ASSERT_EQ(r.rc, 0) << c.what;
    // An ASSERT and not an EXPECT, because the checks go through the pointer without testing it.
    ASSERT_NE(r.reg, nullptr) << c.what;
    SCOPED_TRACE(c.what);
    c.check(r.reg);
  }
}

// The codes seen here are -2 for text that is not XML, -8 for an embedded document that does not
// read, -10 for text the reader cannot take, -4 for a failed allocation and -3 for a missing
// output pointer. Whenever there is an output pointer, it ends up null.
TEST(HttpDoc, FailuresHandBackNoRecord) {
  // Announces two entities and holds none, so the count cannot be met.
  const std::string bad_ents = embedded("ssl_ents", "<data><Entities><n_entity>2</n_entity></Entities></data>");
  // Announces two maps and holds one. The map that was read has to be released again when the
  // second is not found.
  const std::string short_maps =
      embedded("header_maps",
               "<data><n_header_maps>2</n_header_maps><header_maps><header_map><server>a</server>"
               "</header_map></header_maps></data>");
  struct Case {
    const char* what;
    std::string doc;
    int rc;
  } cases[] = {
      {"not XML", "<data><HTTP>", -2},
      {"entities that do not read", http_doc("<ssl>1</ssl><ssl_size>2</ssl_size>" + bad_ents), -8},
      {"header maps that do not read", http_doc(short_maps), -8},
      {"an av_url the reader cannot take", http_doc("<av_url>&#x4e2d;</av_url>"), -10},
      {"a blocked_files_url the reader cannot take", http_doc("<blocked_files_url>&#x4e2d;</blocked_files_url>"), -10},
  };
  // The character reference in the last two cases, U+4E2D, has no place in Latin-1, the
  // single-byte form these records use for text, so the whole reading fails instead of storing a
  // changed URL.
  for (const Case& c : cases) {
    HttpReading r(c.doc);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.reg, nullptr) << c.what;
  }
  // Both texts begin with a zero byte, so both count as empty although the length passed is 8. The
  // second has markup after that byte, which must not be looked at. Empty input is a success
  // without a record.
  for (const char* empty : {"", "\0<data/>"}) {
    http_reg* reg = reinterpret_cast<http_reg*>(1);
    EXPECT_EQ(desempacota_http(empty, 8, &reg), 0);
    EXPECT_EQ(reg, nullptr);
  }
  http_reg* reg = reinterpret_cast<http_reg*>(1);
  EXPECT_EQ(desempacota_http(nullptr, 8, &reg), 0);
  EXPECT_EQ(reg, nullptr);
  // With nowhere to put the record the call is refused, even though the document itself is well
  // formed.
  EXPECT_EQ(desempacota_http("<data/>", 7, nullptr), -3);
  EXPECT_EQ(packed(empacota_http, static_cast<const http_reg*>(nullptr)), "");
  int len = 0;
  EXPECT_EQ(empacota_http(nullptr, &len, static_cast<const http_reg*>(nullptr)), -3);

  // Every allocation failing in turn releases what was read.
  http_reg* full = nullptr;
  {
    // The document uses the parts that need memory of their own: an entity, a name list, a logo in
    // the record's tail and a login page with text. Failures therefore strike at different depths
    // of the reading.
    const std::string doc =
        http_doc("<ssl_size>1</ssl_size>" +
                 embedded("ssl_ents",
                          "<data><Entities><n_entity>1</n_entity><entity><name>h</name><type>1"
                          "</type><flags>0</flags><ip>1.2.3.4</ip></entity></Entities></data>") +
                 "<user_agent_list_len>2</user_agent_list_len><user_agent_list>YQA=</user_agent_list>"
                 "<cli_auth_logo_size>3</cli_auth_logo_size><cli_auth_logo_data>YWJj"
                 "</cli_auth_logo_data>" +
                 embedded("site_login", "<data><site_login><key_pass>k</key_pass></site_login></data>"));
    int failures = each_allocation_failing(
        [&] {
          int rc = desempacota_http(doc.c_str(), static_cast<int>(doc.size()), &full);
          if (rc != 0) {
            // Whatever had been built before the failing allocation must be gone and the pointer
            // null, which also gives the next attempt a clean start.
            EXPECT_EQ(full, nullptr);
          }
          return rc;
        },
        [](int rc) { EXPECT_EQ(rc, -4); });
    // More than five failures shows that the allocations inside the nested parts were reached, not
    // just the first one for the record.
    EXPECT_GT(failures, 5);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(bytes_of(full->cli_auth_logo_data, 3), "abc");
    libera_http_reg(&full);
  }
}

TEST(HttpDoc, HugeCountsAndSizesEndWithoutALargeAllocation) {
  // 2147483648 is one more than a signed 32-bit number can hold and 2147483647 is the largest that
  // fits. Each stands beside data that decodes to three bytes, so a size must be checked against
  // the data before memory is reserved for it.
  const std::string huge_logo =
      http_doc("<cli_auth_logo_size>2147483648</cli_auth_logo_size><cli_auth_logo_data>YWJj</cli_auth_logo_data>" +
               embedded("site_login",
                        "<data><site_login><logo_size>2147483648</logo_size><logo_data>YWJj</logo_data>"
                        "<cert_len>2147483647</cert_len><cert_buf>YWJj</cert_buf></site_login></data>"));
  size_t largest = largest_allocation([&] {
    HttpReading r(huge_logo);
    ASSERT_EQ(r.rc, 0);
    // An oversized length is treated like one that is merely too long: the buffer is dropped and
    // its size set to 0, while the reading as a whole succeeds.
    EXPECT_EQ(r.reg->cli_auth_logo_size, 0u);
    EXPECT_EQ(r.reg->s_login.logo_size, 0u);
    EXPECT_EQ(r.reg->s_login.logo_data, nullptr);
    EXPECT_EQ(r.reg->s_login.cert_len, 0);
    EXPECT_EQ(r.reg->s_login.cert_buf, nullptr);
  });
  // The bound is 1 MiB, far above what this small document needs and far below the sizes it
  // claims.
  EXPECT_LT(largest, size_t{1} << 20);

  // The count fits in an unsigned 32-bit field, but an array of that many 8-byte pointers would
  // take 32 GB. Only one header follows, so the reader has to notice the shortage without first
  // reserving the array.
  const std::string huge_headers =
      "<data><n_header_maps>1</n_header_maps><header_maps><header_map><server>s</server>"
      "<n_headers>4000000000</n_headers><headers><header>X</header></headers></header_map></header_maps></data>";
  http_header_map_list l{};
  largest = largest_allocation([&] {
    EXPECT_EQ(desempacota_http_header_map(huge_headers.c_str(), static_cast<int>(huge_headers.size()), &l), -8);
  });
  EXPECT_EQ(l.first, nullptr);
  EXPECT_EQ(l.last, nullptr);
  EXPECT_LT(largest, size_t{1} << 20);
}

// ------------------------------------------------------------ login page

TEST(SiteLoginDoc, DefaultsBuffersAndTheCallersRecord) {
  http_site_login l{};
  // A leftover value that the reader must wipe. The caller supplies this record, so old contents
  // could otherwise pass for something that was read.
  l.timeout = 77;
  EXPECT_EQ(desempacota_site_login(nullptr, 0, &l), 0);
  EXPECT_EQ(l.timeout, 0u) << "zeroed first, also for empty input";

  // YWJj decodes to the three bytes abc. A length up to 3 is accepted, so key_len 2 keeps a buffer
  // though more data is there. A length of 4, a negative length, undecodable data or absent data
  // leaves both length and buffer empty.
  struct Case {
    const char* inner;
    vki32 cert_len;
    vki32 key_len;
    vku32 logo_size;
    vku32 timeout;
    vku32 flags;
  } cases[] = {
      {"", 0, 0, 0, 14400, 1},
      {"<timeout>0</timeout><flags>0</flags>", 0, 0, 0, 0, 0},
      {"<cert_len>3</cert_len><cert_buf>YWJj</cert_buf><key_len>2</key_len><key_buf>YWJj</key_buf>", 3, 2, 0, 14400, 1},
      {"<cert_len>4</cert_len><cert_buf>YWJj</cert_buf><key_len>-2</key_len><key_buf>YWJj</key_buf>", 0, 0, 0, 14400,
       1},
      {"<cert_len>3</cert_len><cert_buf>@@@@</cert_buf><logo_size>3</logo_size>", 0, 0, 0, 14400, 1},
      {"<logo_size>3</logo_size><logo_data>YWJj</logo_data>", 0, 0, 3, 14400, 1},
  };
  for (const Case& c : cases) {
    std::string d = std::string("<data><site_login>") + c.inner + "</site_login></data>";
    ASSERT_EQ(desempacota_site_login(d.c_str(), static_cast<int>(d.size()), &l), 0) << d;
    EXPECT_EQ(l.cert_len, c.cert_len) << d;
    // Length and buffer must agree: a positive length comes with a buffer, and a length of 0 with
    // a null pointer.
    EXPECT_EQ(l.cert_buf != nullptr, c.cert_len > 0) << d;
    EXPECT_EQ(l.key_len, c.key_len) << d;
    EXPECT_EQ(l.key_buf != nullptr, c.key_len > 0) << d;
    EXPECT_EQ(l.logo_size, c.logo_size) << d;
    EXPECT_EQ(l.timeout, c.timeout) << d;
    EXPECT_EQ(l.flags, c.flags) << d;
    // Texts that are absent from the page are read as empty strings, not null, so code using a
    // page that was read need not test them.
    ASSERT_NE(l.key_pass, nullptr) << d;
    ASSERT_NE(l.login_instructions, nullptr) << d;
    std::string again = packed(empacota_site_login, &l);
    EXPECT_EQ(has(again, "<logo_data>"), c.logo_size != 0) << "the logo only when there is one";
    // Releases what the fields own but not the record, which is on the stack. It has to happen in
    // each round, because the next reading zeroes the record and would lose the pointers.
    rec_release_fields(kSiteLoginDoc.rows, &l);
  }
  // A failed reading must also clear the record, so the 5 may not survive and no text may be left
  // allocated.
  l.timeout = 5;
  EXPECT_EQ(desempacota_site_login("<data><site_login>", 18, &l), -2);
  EXPECT_EQ(l.timeout, 0u);
  EXPECT_EQ(l.key_pass, nullptr);
  EXPECT_EQ(desempacota_site_login("<data/>", 7, nullptr), -3);
}

// ------------------------------------------------------------ header maps

TEST(HeaderMapDoc, AnEmptyListAndTheReadersFailures) {
  http_header_map_list empty{};
  const std::string doc = packed(empacota_http_header_map, &empty);
  expect_valid_doc(doc);
  EXPECT_NE(doc.find("<data><n_header_maps>0</n_header_maps><header_maps/></data>"), std::string::npos) << doc;
  char* text = nullptr;
  int len = 0;
  // A missing list gives -1, which differs from the -3 given below for a list whose contents
  // cannot be written.
  EXPECT_EQ(empacota_http_header_map(&text, &len, nullptr), -1);

  // A header count without its array cannot be written.
  http_header_map_list l{};
  append_map(&l, new_map("s", {}));
  // The map now claims two headers while its array is null. The packer must refuse it and hand
  // back no text, and the release afterwards must cope with the same mismatch.
  l.first->n_headers = 2;
  EXPECT_EQ(empacota_http_header_map(&text, &len, &l), -3);
  EXPECT_EQ(text, nullptr);
  rec_release_fields(kHeaderMapDoc.rows, &l);

  // The announced count and the actual maps are passed separately so that the cases can make them
  // disagree.
  auto maps = [](const std::string& n, const std::string& body) {
    return "<data><n_header_maps>" + n + "</n_header_maps><header_maps>" + body + "</header_maps></data>";
  };
  const std::string ok =
      "<header_map><server>a</server><n_headers>1</n_headers><headers><header>H</header>"
      "</headers></header_map>";
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    // The number of maps expected in the list afterwards. It is 0 for each failure, even where a
    // good map came before the bad one, so a partly read list is never handed back. An absent or
    // negative count reads as no maps and succeeds.
    int n;
  } cases[] = {
      {"two maps", maps("2", ok + ok), 0, 2},
      {"no count", "<data><header_maps>" + ok + "</header_maps></data>", 0, 0},
      {"a negative count", maps("-3", ok), 0, 0},
      {"a map short", maps("2", ok), -8, 0},
      {"a map without server", maps("2", ok + "<header_map><n_headers>0</n_headers></header_map>"), -6, 0},
      {"a header short",
       maps("2", ok + "<header_map><server>b</server><n_headers>2</n_headers><headers><header/></headers>"
                      "</header_map>"),
       -8, 0},
      {"headers missing", maps("1", "<header_map><server>b</server><n_headers>1</n_headers></header_map>"), -8, 0},
      {"not XML", "<data>", -2, 0},
  };
  for (const Case& c : cases) {
    http_header_map_list got{};
    EXPECT_EQ(desempacota_http_header_map(c.doc.c_str(), static_cast<int>(c.doc.size()), &got), c.rc) << c.what;
    int n = 0;
    for (const http_header_map* m = got.first; m != nullptr; m = m->next) n++;
    EXPECT_EQ(n, c.n) << c.what;
    // The two ends must agree: last is null exactly when no map can be reached from first.
    EXPECT_EQ(got.last == nullptr, n == 0) << c.what;
    rec_release_fields(kHeaderMapDoc.rows, &got);
  }

  // Empty input leaves the caller's list as it was.
  http_header_map_list kept{};
  append_map(&kept, new_map("k", {"X"}));
  // Remembered so that the check can tell the very same map from an equal one. This differs from
  // the login page's reader, which zeroes the caller's record even for empty input.
  const http_header_map* before = kept.first;
  EXPECT_EQ(desempacota_http_header_map("", 0, &kept), 0);
  EXPECT_EQ(kept.first, before);
  rec_release_fields(kHeaderMapDoc.rows, &kept);
  EXPECT_EQ(desempacota_http_header_map("<data/>", 7, nullptr), -3);

  const std::string two = maps("2", ok + ok);
  http_header_map_list got{};
  int failures = each_allocation_failing(
      [&] {
        int rc = desempacota_http_header_map(two.c_str(), static_cast<int>(two.size()), &got);
        if (rc != 0) {
          // The same list is used for each attempt, so maps left over from a failed one would leak
          // or mix with the next. The check requires the reader to empty it on failure.
          EXPECT_EQ(got.first, nullptr);
        }
        return rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  EXPECT_GT(failures, 3);
  // The last attempt succeeds and leaves its two maps in the list, which the test must release
  // itself.
  rec_release_fields(kHeaderMapDoc.rows, &got);
}

}  // namespace
