// Advanced routes: policy routes from sources to destinations and services
// through a gateway or over the links of a balancing policy, stored in
// advanced_routes_610.dat and loaded into the kernel's advanced-route table
// (54) with every entity resolved into numbers.
#pragma once

#include <memory>
#include <vector>

#include "records/core/entity.h"
#include "records/filters/advroute.h"
#include "store/kernel/fwadvrt.h"

constexpr const char* kAdvRoutesFile = "/vekmar/config/firewall/advanced_routes_610.dat";
constexpr const char* kAdvRoutesTemp = "/vekmar/config/firewall/advanced_routes_610.tmp";

// A route's configured flags.
enum : vku32 {
  CLFWAR_ROUTE_OFF = 1,     // not sent to the kernel
  CLFWAR_ROUTE_SPREAD = 2,  // with a policy: the kernel route's flag 1
};

// The table as built for the kernel, owning every array it points to.
struct ClfwarImage {
  fwadvrt_route_table table{};
  std::vector<fwadvrt_route> routes;
  std::vector<std::vector<fwadvrt_net>> nets;
  std::vector<std::vector<fwadvrt_serv>> servs;
  std::vector<std::vector<fwadvrt_link>> links;
};

// The stored routes (released with libera_clfwar_routes): 0 (no file: no
// routes); load_gz_file's code; -11 the document does not read.
int clfwar_load_routes(clfwar_route** p_routes);
// -11 not packed; the save's code; 1 the change not recorded; otherwise the
// result of loading the kernel.
int clfwar_save_routes(const clfwar_route* routes, int lockNum);
// Loads the stored routes into the kernel: the load's code or the send's.
int clfwar_refresh_routes();
// 1 when some stored route names the entity (gateway, source, destination
// or service), else 0 (also when the routes cannot be read).
int clfwar_check_routes_ents(const Entity* entity);

// Builds the kernel's table from the routes that are not off: 0; -20 the
// entity table; -21 no memory; an expansion's code minus 100 (sources) or
// 200 (destinations); -1 a policy that is unknown or has a member without a
// resolved link; -40/-41 a source missing / neither host nor network;
// -45/-46 a destination; -50/-51 a service missing / not a service; -52 a
// protocol other than TCP, UDP, ICMP or IP; -55/-56 the gateway missing /
// not a host.
int clfwar_build_table(const clfwar_route* routes, ClfwarImage* img);
// Builds and sends it (include on table 54): the build's code, or the
// send's result.  Nothing is sent when the build fails.
int clfwar_send_routes(const clfwar_route* routes);
