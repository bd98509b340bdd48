// The cache-peer and cache-sizing documents.  The excluded-domain block is
// checked with the real base64 decoder, every document with xmllint.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proxy_doc_check.h"
#include "records/libera.h"
#include "records/proxies/cache_doc.h"
#include "support/recfixtures.h"

namespace {

// Checks the cache-peer document and the cache-sizing document in both directions. The peer tests
// build a doubly linked list with add_peer or wrap handwritten nodes with cache_doc, and
// CacheReading reads the text and releases the result when it goes out of scope. A wrong count or
// a bad domain block in a peer document leads to a shorter or emptier result, not to an error. The
// sizing document is stricter: its elements go into the caller's record in a fixed order, and the
// first bad one ends the read with an error.
struct CacheReading {
  // Non-null at the start, so the failure case proves that the reader clears it.
  http_cache_params* params = reinterpret_cast<http_cache_params*>(1);
  int rc = 0;
  explicit CacheReading(const std::string& doc) {
    rc = desempacota_http_cache_params(doc.c_str(), static_cast<int>(doc.size()), &params);
  }
  ~CacheReading() {
    libera_http_cache_params(&params, 1);
    // The release must also clear the pointer it was given.
    EXPECT_EQ(params, nullptr);
  }
  // A copy would release the same params a second time.
  CacheReading(const CacheReading&) = delete;
  CacheReading& operator=(const CacheReading&) = delete;
};

// Appends a peer at the tail and keeps first, last and nelem in step. next isn't set here, so
// walks over the list count on new_rec giving a zeroed record.
http_cache_node* add_peer(http_cache_params* p, const char* host, int n_domains) {
  auto* n = new_rec<http_cache_node>();
  std::strcpy(n->hostname, host);
  n->n_domains = n_domains;
  if (n_domains > 0) {
    // One block of n_domains slots of equal size: name i starts at i * HTTP_CACHE_DOMAIN_SIZE, and
    // the rest of its slot stays zero.
    n->excluded_domains = static_cast<char*>(rec_calloc(n_domains, HTTP_CACHE_DOMAIN_SIZE));
    for (int i = 0; i < n_domains; i++)
      std::snprintf(n->excluded_domains + i * HTTP_CACHE_DOMAIN_SIZE, HTTP_CACHE_DOMAIN_SIZE, "d%d.example", i);
  }
  // Both links need the old tail, so last moves only afterwards. Moved first, it would make the
  // peer its own neighbour.
  n->prev = p->nodes.last;
  (p->nodes.last ? p->nodes.last->next : p->nodes.first) = n;
  p->nodes.last = n;
  p->nodes.nelem++;
  return n;
}

// nodes also carries the n_nodes element, so a case can leave it out or give a count that doesn't
// match.
std::string cache_doc(const std::string& nodes) {
  return "<data><HTTP_CACHE_PARAMS><hierarchical_cache_enabled>1</hierarchical_cache_enabled><nodes>" + nodes +
         "</nodes></HTTP_CACHE_PARAMS></data>";
}

// Counts by following next and checks nelem against the result, so a stored count that disagrees
// with the links is reported.
int peers(const http_cache_params* p) {
  int n = 0;
  for (const http_cache_node* c = p->nodes.first; c != nullptr; c = c->next) n++;
  EXPECT_EQ(p->nodes.nelem, static_cast<vku64>(n));
  return n;
}

TEST(HttpCacheDoc, PeersRoundTripAndTheDomainBlockDecodesToItsSlots) {
  auto* p = new_rec<http_cache_params>();
  p->hierarchical_cache_enabled = 1;
  http_cache_node* a = add_peer(p, "parent.example", 2);
  a->port_proxy = 3128;
  a->port_icp = 3130;
  a->do_login = 1;
  std::strcpy(a->username, "u");
  std::strcpy(a->passwd, "pw");
  http_cache_node* b = add_peer(p, "sibling.example", 0);
  b->cache_type = SIBLING_TYPE;
  const std::string doc = packed(empacota_http_cache_params, static_cast<const http_cache_params*>(p));
  // Released before the read, so the values checked afterwards can come only from the text.
  libera_http_cache_params(&p, 1);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "name(/data/HTTP_CACHE_PARAMS/nodes/*[last()])"), "n_nodes");
  EXPECT_EQ(xpath(doc, "string(/data/HTTP_CACHE_PARAMS/nodes/n_nodes)"), "2");
  // Holds for an empty element as well as for none, since XPath gives an empty string for both.
  EXPECT_EQ(xpath(doc, "string(/data/HTTP_CACHE_PARAMS/nodes/node[2]/excluded_domains)"), "");
  std::string block = xpath(doc, "string(/data/HTTP_CACHE_PARAMS/nodes/node[1]/excluded_domains)");
  std::string decoded;
  ASSERT_EQ(run_tool({"base64", "-d"}, &decoded, &block), 0);
  // Whole slots are written, padding included, so the second name is found at a fixed offset and
  // not straight after the first.
  ASSERT_EQ(decoded.size(), 2u * HTTP_CACHE_DOMAIN_SIZE);
  EXPECT_STREQ(decoded.c_str() + HTTP_CACHE_DOMAIN_SIZE, "d1.example");

  CacheReading r(doc);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(peers(r.params), 2);
  const http_cache_node* first = r.params->nodes.first;
  EXPECT_STREQ(first->passwd, "pw");
  ASSERT_EQ(first->n_domains, 2);
  EXPECT_STREQ(first->excluded_domains, "d0.example");
  EXPECT_EQ(first->next->prev, first);
  EXPECT_EQ(r.params->nodes.last, first->next);
  EXPECT_EQ(first->next->cache_type, SIBLING_TYPE);
  EXPECT_EQ(first->next->excluded_domains, nullptr);
  EXPECT_EQ(packed(empacota_http_cache_params, static_cast<const http_cache_params*>(r.params)), doc);
}

TEST(HttpCacheDoc, ReadingEdgeCases) {
  const std::string node = "<node><hostname>h</hostname></node>";
  // 512 bytes: "a.example" and a slot of 256 'x' without a terminator.
  const std::string two_slots = std::string(256, 'x');
  // The 9 bytes of the name and 247 NULs fill the first slot of 256. two_slots is the second slot
  // alone, so raw has 512 bytes.
  std::string raw = std::string("a.example") + std::string(247, '\0') + two_slots;
  std::string b64;
  // -w0 keeps the tool from breaking its output into lines.
  ASSERT_EQ(run_tool({"base64", "-w0"}, &b64, &raw), 0);
  // A count of 3 over two nodes reads the two, a count of 1 stops after the first, and a negative
  // or missing count gives no peers. A domain count must fit its block: 3 slots need 768 bytes and
  // 512 are there, so the peer is kept with no domains at all. None of these cases is an error.
  struct Case {
    const char* what;
    std::string doc;
    int peers;
    int n_domains;  // of the first peer
  } cases[] = {
      {"no peers", cache_doc("<n_nodes>0</n_nodes>"), 0, 0},
      {"no nodes element", "<data><HTTP_CACHE_PARAMS/></data>", 0, 0},
      {"n_nodes 3 over two nodes", cache_doc(node + node + "<n_nodes>3</n_nodes>"), 2, 0},
      {"n_nodes 1 over two nodes", cache_doc(node + node + "<n_nodes>1</n_nodes>"), 1, 0},
      {"a negative n_nodes", cache_doc(node + "<n_nodes>-1</n_nodes>"), 0, 0},
      {"n_nodes missing", cache_doc(node), 0, 0},
      {"two domains",
       cache_doc("<node><n_domains>2</n_domains><excluded_domains>" + b64 +
                 "</excluded_domains></node><n_nodes>1</n_nodes>"),
       1, 2},
      {"a domain count beyond the block",
       cache_doc("<node><n_domains>3</n_domains><excluded_domains>" + b64 +
                 "</excluded_domains></node><n_nodes>1</n_nodes>"),
       1, 0},
      {"a block that is not Base64",
       cache_doc("<node><n_domains>1</n_domains><excluded_domains>@@</excluded_domains></node><n_nodes>1</n_nodes>"), 1,
       0},
      {"a negative domain count", cache_doc("<node><n_domains>-2</n_domains></node><n_nodes>1</n_nodes>"), 1, 0},
  };
  for (const Case& c : cases) {
    CacheReading r(c.doc);
    ASSERT_EQ(r.rc, 0) << c.what;
    ASSERT_NE(r.params, nullptr) << c.what;
    ASSERT_EQ(peers(r.params), c.peers) << c.what;
    // Without peers first is NULL, and there is no n_domains to compare.
    if (c.peers == 0) continue;
    const http_cache_node* n = r.params->nodes.first;
    EXPECT_EQ(n->n_domains, c.n_domains) << c.what;
    EXPECT_EQ(n->excluded_domains != nullptr, c.n_domains > 0) << c.what;
    // None of the nodes gives ports or a type, so these are the reader's defaults.
    EXPECT_EQ(n->port_proxy, 80) << c.what;
    EXPECT_EQ(n->port_icp, 3130) << c.what;
    EXPECT_EQ(n->cache_type, PARENT_TYPE) << c.what;
    if (c.n_domains == 2) {
      EXPECT_STREQ(n->excluded_domains, "a.example");
      // The slot came in as 256 x bytes without a NUL. The reader gives up the last one for it,
      // which leaves 255.
      EXPECT_EQ(std::strlen(n->excluded_domains + HTTP_CACHE_DOMAIN_SIZE), 255u) << "each slot ends in a NUL";
    }
  }

  CacheReading bad("<data><HTTP_CACHE_PARAMS>");
  EXPECT_EQ(bad.rc, -2);
  EXPECT_EQ(bad.params, nullptr);
  // A length of 0 counts as empty whatever the text, and so does a text that begins with a NUL.
  // Both succeed with NULL.
  for (int len : {0, 5}) {
    http_cache_params* p = reinterpret_cast<http_cache_params*>(1);
    EXPECT_EQ(desempacota_http_cache_params(len == 0 ? "<data/>" : "\0data", len, &p), 0);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(desempacota_http_cache_params("<data/>", 7, nullptr), -3);
  EXPECT_EQ(packed(empacota_http_cache_params, static_cast<const http_cache_params*>(nullptr)), "");

  const std::string two = cache_doc(node + node + "<n_nodes>2</n_nodes>");
  // Declared outside the lambda, because the run in which nothing fails leaves its list here to be
  // released at the end.
  http_cache_params* got = nullptr;
  int failures = each_allocation_failing(
      [&] {
        int rc = desempacota_http_cache_params(two.c_str(), static_cast<int>(two.size()), &got);
        if (rc != 0) {
          EXPECT_EQ(got, nullptr);
        }
        return rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  // One parameter record and two nodes. The peers have no domains, so there is no block to
  // allocate.
  EXPECT_EQ(failures, 3);
  libera_http_cache_params(&got, 1);
}

// ------------------------------------------------------------ cache sizing

TEST(CacheSizingDoc, RoundTripAndTheFirstMissingElementStopsTheRead) {
  const fwcache_params mine{2048, 256, 30, 100, 64, 4, -1};
  const std::string doc = packed(empacota_cache_params, &mine);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc,
                  "<cache_param><cache_dir>2048</cache_dir><cache_mem>256</cache_mem>"
                  "<swap_timeout>30</swap_timeout><swap_rate>100</swap_rate><max_object_size>64"
                  "</max_object_size><workers>4</workers><debug>-1</debug></cache_param>"))
      << doc;
  fwcache_params back{};
  ASSERT_EQ(desempacota_cache_params(doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  EXPECT_EQ(std::memcmp(&back, &mine, sizeof(mine)), 0);

  // Each element missing (or unreadable) in turn: those before it hold the
  // document's values, it and those after it the caller's.
  const char* names[] = {"cache_dir", "cache_mem", "swap_timeout", "swap_rate", "max_object_size", "workers", "debug"};
  // With gap 2, cache_dir and cache_mem come back as 1 and the other five members keep -7. A
  // missing element gives -5, the text x gives -2.
  for (int gap = 0; gap < 7; gap++) {
    for (const char* bad : {"", "x"}) {
      std::string d = "<data><cache_param>";
      for (int i = 0; i < 7; i++) {
        // At the gap an empty bad leaves the element out; any other text goes in as its value.
        if (i != gap)
          d += std::string("<") + names[i] + ">1</" + names[i] + ">";
        else if (*bad != '\0')
          d += std::string("<") + names[i] + ">" + bad + "</" + names[i] + ">";
      }
      d += "</cache_param></data>";
      fwcache_params p{-7, -7, -7, -7, -7, -7, -7};
      EXPECT_EQ(desempacota_cache_params(d.c_str(), static_cast<int>(d.size()), &p), *bad ? -2 : -5) << d;
      // In the same order as names, since the index decides whether 1 or -7 is expected.
      const long got[] = {p.cache_dir, p.cache_mem, p.swap_timeout, p.swap_rate, p.max_object_size, p.workers, p.debug};
      for (int i = 0; i < 7; i++) EXPECT_EQ(got[i], i < gap ? 1 : -7) << names[i] << " in " << d;
    }
  }

  // Neither empty input nor text that fails to parse touches the record; the return code alone
  // tells them apart.
  fwcache_params untouched{1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(desempacota_cache_params(nullptr, 0, &untouched), 0);
  EXPECT_EQ(untouched.debug, 7);
  EXPECT_EQ(desempacota_cache_params("<data>", 6, &untouched), -2);
  EXPECT_EQ(untouched.cache_dir, 1);
  EXPECT_EQ(desempacota_cache_params("<data/>", 7, nullptr), -3);
  EXPECT_EQ(packed(empacota_cache_params, static_cast<const fwcache_params*>(nullptr)), "");
}

}  // namespace
