// The cache peers and the cache sizing as tables.
#include "records/proxies/cache_doc.h"

namespace {

// Each slot is one domain the cache module writes an exclusion line for, so
// every slot ends in a NUL whatever the data held; a count beyond the data
// is no block.
constexpr RecBytesSpec kExcluded{.len_name = "n_domains",
                                 .len_off = REC_OFF(http_cache_node, n_domains),
                                 .len_kind = REC_KIND(http_cache_node, n_domains),
                                 .unit = HTTP_CACHE_DOMAIN_SIZE,
                                 .unit_ends_nul = true};

// n_domains is written as a number but not read by its own row: the excluded_domains row reads it
// as its length, in units of HTTP_CACHE_DOMAIN_SIZE, so 3 stands for three slots. This keeps the
// count and the block in step when the data is missing or too short. A peer without ports gets 80
// for the proxy and 3130 for ICP.
constexpr RecField kNodeRows[] = {
    RF_TEXT(http_cache_node, hostname, "hostname", 0),
    RF_NUM(http_cache_node, cache_type, "cache_type", 0, PARENT_TYPE),
    RF_NUM(http_cache_node, port_proxy, "port_proxy", 0, 80),
    RF_NUM(http_cache_node, port_icp, "port_icp", 0, 3130),
    RF_NUM(http_cache_node, do_login, "do_login", 0, 0),
    RF_TEXT(http_cache_node, username, "username", 0),
    RF_TEXT(http_cache_node, passwd, "passwd", 0),
    RF_NUM(http_cache_node, n_domains, "n_domains", RF_NO_READ, 0),
    RF_BYTES(http_cache_node, excluded_domains, "excluded_domains", RF_BAD_NONE, kExcluded),
};
constexpr RecTable kNode = REC_TABLE(http_cache_node, kNodeRows);

// The count stands after the peers inside `nodes`; a count above the peers
// present reads those there, a negative one none.
constexpr RecRepeatSpec kNodes{.elem = &kNode,
                               .store = RS_LIST,
                               .count_name = "n_nodes",
                               .count_after = true,
                               .count_off = REC_OFF(http_cache_params, nodes.nelem),
                               .count_kind = REC_KIND(http_cache_params, nodes.nelem),
                               .next_off = offsetof(http_cache_node, next),
                               .prev_off = offsetof(http_cache_node, prev),
                               .last_off = REC_OFF(http_cache_params, nodes.last),
                               .up_to_present = true,
                               .negative_as_zero = true,
                               .count_in_wrapper = true};
// The repeat row starts at nodes.first, while kNodes also names nodes.last, nodes.nelem and the
// prev link. All of them describe one doubly linked list, so a change to its layout has to be made
// in both places.
constexpr RecField kCacheRows[] = {
    RF_NUM(http_cache_params, hierarchical_cache_enabled, "hierarchical_cache_enabled", 0, 0),
    RF_REPEAT(http_cache_params, nodes.first, "nodes/node", 0, kNodes),
};
constexpr RecTable kCacheTable = REC_TABLE(http_cache_params, kCacheRows);

// The order of the rows is the order of reading, and it decides what a failed read leaves behind.
// If swap_rate is missing, cache_dir, cache_mem and swap_timeout already hold the document's
// values, while swap_rate and the three after it keep the caller's.
constexpr RecField kSizingRows[] = {
    RF_NUM(fwcache_params, cache_dir, "cache_dir", RF_REQ, 0),
    RF_NUM(fwcache_params, cache_mem, "cache_mem", RF_REQ, 0),
    RF_NUM(fwcache_params, swap_timeout, "swap_timeout", RF_REQ, 0),
    RF_NUM(fwcache_params, swap_rate, "swap_rate", RF_REQ, 0),
    RF_NUM(fwcache_params, max_object_size, "max_object_size", RF_REQ, 0),
    RF_NUM(fwcache_params, workers, "workers", RF_REQ, 0),
    RF_NUM(fwcache_params, debug, "debug", RF_REQ, 0),
};
constexpr RecTable kSizingTable = REC_TABLE(fwcache_params, kSizingRows);

}  // namespace

// There is no item name or count at this level, as the collection element is itself the single
// record.
const RecDocSpec kHttpCacheDoc{.collection = "HTTP_CACHE_PARAMS", .rows = &kCacheTable};
// The flags go with reading into a record the caller already holds: empty input must not wipe it,
// and a failed read stops where it is.
const RecDocSpec kCacheSizingDoc{
    .collection = "cache_param", .rows = &kSizingTable, .flags = RD_KEEP_ON_EMPTY | RD_STOP_IN_PLACE};

int empacota_http_cache_params(char** text, int* len, const http_cache_params* params) {
  return rec_pack_one(&kHttpCacheDoc, text, len, params);
}

// The record is allocated by the reader, hence the pointer to a pointer, and belongs to the caller
// afterwards.
int desempacota_http_cache_params(const char* text, int len, http_cache_params** params) {
  return rec_unpack_one_new(&kHttpCacheDoc, text, len, reinterpret_cast<void**>(params));
}

int empacota_cache_params(char** text, int* len, const fwcache_params* params) {
  return rec_pack_one(&kCacheSizingDoc, text, len, params);
}

// Nothing is allocated for the caller, and the rows hold only numbers, so a failed read leaves
// nothing to release. A caller that needs all the old values after a failure must read into a
// copy.
int desempacota_cache_params(const char* text, int len, fwcache_params* params) {
  return rec_unpack_one(&kCacheSizingDoc, text, len, params);
}
