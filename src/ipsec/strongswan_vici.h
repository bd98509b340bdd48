// The dozen calls of the IKE daemon's control-socket library (libvici) that
// the control client uses.  Debian ships the library without a header, so
// they are declared here; the library is loaded with dlopen on first use
// (see vici_calls) so that nothing else linking the system's library needs
// strongSwan installed.
#pragma once

#include <string>

extern "C" {
typedef struct vici_conn_t vici_conn_t;
typedef struct vici_req_t vici_req_t;
typedef struct vici_res_t vici_res_t;

typedef void (*vici_event_cb_t)(void* user, char* name, vici_res_t* res);
typedef int (*vici_parse_section_cb_t)(void* user, vici_res_t* res, char* name);
typedef int (*vici_parse_value_cb_t)(void* user, vici_res_t* res, char* name, void* value, int len);
typedef int (*vici_parse_list_cb_t)(void* user, vici_res_t* res, char* name, void* value, int len);
}

namespace StrongSwan {

// The library's entry points, as loaded.  Tests and the fuzz target fill
// their own table to drive the parse callbacks without the library.
struct ViciCalls {
  void (*init)();
  void (*deinit)();
  vici_conn_t* (*connect)(char* uri);
  void (*disconnect)(vici_conn_t* conn);
  vici_req_t* (*begin)(char* name);
  void (*add_key_valuef)(vici_req_t* req, char* key, char* fmt, ...);
  vici_res_t* (*submit)(vici_req_t* req, vici_conn_t* conn);
  char* (*find_str)(vici_res_t* res, char* def, char* fmt, ...);
  void (*free_res)(vici_res_t* res);
  int (*register_event)(vici_conn_t* conn, char* name, vici_event_cb_t cb, void* user);
  int (*parse_cb)(vici_res_t* res, vici_parse_section_cb_t section, vici_parse_value_cb_t kv, vici_parse_list_cb_t li,
                  void* user);
};

// Where the library is loaded from: the one line of the setting file
// /vekmar/config/ipsec/libvici_path under the root, else the Debian path.
std::string vici_library_path();

// The table of the library at vici_library_path(), loaded once per path;
// null with `error` set when the library or one of its calls is missing.
const ViciCalls* vici_calls(std::string* error);

// "unix://" and the daemon's socket under the root (unset root: exactly the
// library's own default).
std::string vici_uri();

}  // namespace StrongSwan
