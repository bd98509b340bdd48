/*
 * Loads, saves and looks through the advanced routes, and turns them into the table that
 * fw_envia_adv_routes takes. The build handles one route at a time: names are resolved to nets,
 * services, a gateway and balancing links, which collect in the vectors of a ClfwarImage. The
 * pointers between them are set last, and the table points into the image, so the image must
 * outlive its use. One route that cannot be resolved fails the whole build. Saving writes the
 * file, records the change and then sends the routes.
 */
#include "modules/advroutes/clfwar.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "modules/ballink/clfwballink.h"
#include "modules/common/clfwentaddr.h"
#include "modules/common/clfwnamelist.h"
#include "records/filters/advroute_doc.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"

namespace {

// The list is a run of NUL-terminated names closed by an empty one: the bytes a, 0, b, 0, 0 give a
// and b. A null list gives no names.
std::vector<std::string> names_of(const char* list) {
  std::vector<std::string> out;
  for (const char* p = list; p != nullptr && *p != 0; p += std::strlen(p) + 1) out.emplace_back(p);
  return out;
}

// A name list with its groups replaced by their members.
int expand(const char* list, const ClfwEntTable& ents, std::vector<std::string>* out) {
  out->clear();
  if (list == nullptr) return 0;
  char* expanded = nullptr;
  if (const int rc = fw_expande_ents(list, &expanded, ents.ents, ents.count); rc != 0) return rc;
  *out = names_of(expanded);
  std::free(expanded);
  return 0;
}

// An unknown name returns missing, an entity of the wrong type or without an address missing - 1:
// -40 and -41 for sources, -45 and -46 for destinations.
int nets_of(const std::vector<std::string>& names, const ClfwEntTable& ents, int missing,
            std::vector<fwadvrt_net>* out) {
  for (const std::string& n : names) {
    const Entity* e = ents.find(n.c_str());
    if (e == nullptr) return missing;
    fwadvrt_net net{};
    if ((e->type != ENT_HOST && e->type != ENT_NETWORK) || !clfw_ent_addr(*e, &net.ip, &net.mask)) return missing - 1;
    out->push_back(net);
  }
  return 0;
}

// Service names are not expanded as sources and destinations are, so each must itself be a
// service; anything else ends in -51.
int servs_of(const char* list, const ClfwEntTable& ents, std::vector<fwadvrt_serv>* out) {
  for (const std::string& n : names_of(list)) {
    const Entity* e = ents.find(n.c_str());
    if (e == nullptr) return -50;
    if (e->type != ENT_SERVICE) return -51;
    if (e->u.serv.protocol > FWADVRT_SERV_TYPE_IP) return -52;
    out->push_back(fwadvrt_serv{e->u.serv.protocol, e->u.serv.serv_0, e->u.serv.serv_1});
  }
  return 0;
}

// The policies and the resolved links, read once per build and only when a
// route names a policy.
struct Balancing {
  bool loaded = false;
  group_policies* pols = nullptr;
  int n_pols = 0;
  BalLinkEasy* easy = nullptr;
  int n_easy = 0;
  // Runs on every way out of the build, including an error code or a bad_alloc.
  ~Balancing() {
    libera_balpolicies(&pols, &n_pols);
    clfwballink_free_easy(&easy, &n_easy);
  }
  void load() {
    if (loaded) return;
    // Set before loading, so that a load that brings nothing is not repeated for each further
    // route; links_of then sees n_easy at 0.
    loaded = true;
    clfwballink_load_policies(&pols, &n_pols);
    clfwballink_load_easy_conf(&easy, &n_easy);
  }
  int links_of(const char* policy, std::vector<fwadvrt_link>* out) {
    load();
    if (n_easy == 0) return -1;
    const group_policies* pol = nullptr;
    // The comparison is bounded by the field's size because a name may fill it without a closing
    // NUL.
    for (int i = 0; i < n_pols && pol == nullptr; i++)
      if (std::strncmp(pols[i].name, policy, sizeof pols[i].name) == 0) pol = &pols[i];
    if (pol == nullptr) return -1;
    for (const links_weights* m = pol->links.first; m != nullptr; m = m->next) {
      const BalLinkEasy* l = nullptr;
      for (int i = 0; i < n_easy && l == nullptr; i++)
        if (std::strncmp(easy[i].lke_name, m->link_name, sizeof easy[i].lke_name) == 0) l = &easy[i];
      // Every link of the policy must be resolved; one that is not fails the route instead of
      // being left out.
      if (l == nullptr) return -1;
      fwadvrt_link k{};
      k.subnet = l->lke_subnet_ip & l->lke_subnet_mask;
      std::memcpy(k.policy, pol->name, sizeof k.policy);
      k.policy[sizeof k.policy - 1] = 0;
      out->push_back(k);
    }
    return 0;
  }
};

// Everything is resolved into locals first and added to the image at the end, so a route that
// fails adds nothing. Expansion errors are shifted to show their side: -1 becomes -101 for sources
// and -201 for destinations.
int build_route(const clfwar_route& r, const ClfwEntTable& ents, Balancing* bal, ClfwarImage* img) {
  std::vector<std::string> src, dst;
  if (const int c = expand(r.src_ents, ents, &src); c != 0) return c - 100;
  if (const int c = expand(r.dst_ents, ents, &dst); c != 0) return c - 200;
  fwadvrt_route out{};
  std::vector<fwadvrt_link> links;
  // One byte longer than the field and zero-filled, so a name that fills the field still ends in
  // NUL; gw below works the same way.
  char policy[sizeof r.policy_name + 1] = {};
  std::memcpy(policy, r.policy_name, sizeof r.policy_name);
  if (policy[0] != 0) {
    // The spread flag has an effect only on a route that names a policy.
    if ((r.flags & CLFWAR_ROUTE_SPREAD) != 0) out.flags = 1;
    if (const int rc = bal->links_of(policy, &links); rc != 0) return rc;
  }
  std::vector<fwadvrt_net> srcs, dsts;
  std::vector<fwadvrt_serv> servs;
  if (const int rc = nets_of(src, ents, -40, &srcs); rc != 0) return rc;
  if (const int rc = nets_of(dst, ents, -45, &dsts); rc != 0) return rc;
  if (const int rc = servs_of(r.srv_ents, ents, &servs); rc != 0) return rc;
  char gw[sizeof r.gw_ent + 1] = {};
  std::memcpy(gw, r.gw_ent, sizeof r.gw_ent);
  if (gw[0] != 0) {
    const Entity* e = ents.find(gw);
    if (e == nullptr) return -55;
    vku32 mask = 0;
    // The gateway must be a single host; the mask is needed for the call and then dropped.
    if (e->type != ENT_HOST || !clfw_ent_addr(*e, &out.gw.host, &mask)) return -56;
  }
  out.n_src_nets = static_cast<vku32>(srcs.size());
  out.n_dst_nets = static_cast<vku32>(dsts.size());
  out.n_dst_servs = static_cast<vku32>(servs.size());
  out.n_links = static_cast<vku32>(links.size());
  img->routes.push_back(out);
  // Sources before destinations: link_image finds them by this order, two entries per route.
  img->nets.push_back(std::move(srcs));
  img->nets.push_back(std::move(dsts));
  img->servs.push_back(std::move(servs));
  img->links.push_back(std::move(links));
  return 0;
}

// Points each route at its arrays once they no longer move.
void link_image(ClfwarImage* img) {
  vku32 total = 0;
  for (size_t i = 0; i < img->routes.size(); i++) {
    fwadvrt_route& r = img->routes[i];
    auto data = [](auto& v) { return v.empty() ? nullptr : v.data(); };
    // Route 3, for example, has its sources in nets[6] and its destinations in nets[7].
    r.src_nets = data(img->nets[2 * i]);
    r.dst_nets = data(img->nets[2 * i + 1]);
    r.dst_servs = data(img->servs[i]);
    r.links = data(img->links[i]);
    // A route with two sources, one destination, one service and no links adds the size of one
    // fwadvrt_route, three fwadvrt_net and one fwadvrt_serv.
    total += static_cast<vku32>(sizeof(fwadvrt_route) + sizeof(fwadvrt_net) * (r.n_src_nets + r.n_dst_nets) +
                                sizeof(fwadvrt_serv) * r.n_dst_servs + sizeof(fwadvrt_link) * r.n_links);
  }
  img->table.routes = img->routes.empty() ? nullptr : img->routes.data();
  img->table.n_routes = static_cast<vku32>(img->routes.size());
  img->table.routes_total_size = total;
}

}  // namespace

int clfwar_build_table(const clfwar_route* routes, ClfwarImage* img) {
  *img = ClfwarImage{};
  ClfwEntTable ents;
  if (ents.load() != 0) return -20;
  Balancing bal;
  try {
    size_t on = 0;
    // Routes switched off are left out of the count and of the image, so an index in the image
    // need not match the position in the list.
    for (const clfwar_route* r = routes; r != nullptr; r = r->next)
      if ((r->flags & CLFWAR_ROUTE_OFF) == 0) on++;
    img->routes.reserve(on);
    for (const clfwar_route* r = routes; r != nullptr; r = r->next) {
      if ((r->flags & CLFWAR_ROUTE_OFF) != 0) continue;
      if (const int rc = build_route(*r, ents, &bal, img); rc != 0) {
        *img = ClfwarImage{};
        return rc;
      }
    }
  } catch (const std::bad_alloc&) {
    *img = ClfwarImage{};
    return -21;
  }
  // Must follow the loop, when no vector grows any more.
  link_image(img);
  return 0;
}

int clfwar_send_routes(const clfwar_route* routes) {
  ClfwarImage img;
  if (const int rc = clfwar_build_table(routes, &img); rc != 0) return rc;
  // The table points into img, which lives until this call has returned.
  return fw_envia_adv_routes(&img.table);
}

int clfwar_load_routes(clfwar_route** p_routes) {
  if (p_routes == nullptr) return -1;
  *p_routes = nullptr;
  char* text = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(kAdvRoutesFile).c_str(), &text, &len);
  // No file means no routes were saved: success with a null list. An empty text ends the same way.
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return rc;
  const int u = len > 0 ? desempacota_clfwar_routes(text, len, p_routes) : 0;
  std::free(text);
  if (u != 0) {
    // Releases whatever was unpacked before the error.
    libera_clfwar_routes(p_routes);
    return -11;
  }
  return 0;
}

int clfwar_save_routes(const clfwar_route* routes, int lockNum) {
  char* text = nullptr;
  int len = 0;
  if (empacota_clfwar_routes(&text, &len, routes) != 0) {
    RecDoc::_xmlFree(text);
    return -11;
  }
  const std::string path = vk_root_path(kAdvRoutesFile);
  const int saved = save_gz_file(path.c_str(), vk_root_path(kAdvRoutesTemp).c_str(), 0640, text, len);
  RecDoc::_xmlFree(text);
  if (saved != 0) return saved;
  fw_chown(path.c_str(), "root", "daemon");
  // The file is already replaced at this point: 1 means that the routes are saved but not sent,
  // and an error from sending leaves them saved too.
  if (confl_conf_changed_ex(CONFL_ADVANCED_ROUTES, static_cast<vku32>(lockNum), -1) != 0) return 1;
  return clfwar_send_routes(routes);
}

int clfwar_refresh_routes() {
  clfwar_route* routes = nullptr;
  if (const int rc = clfwar_load_routes(&routes); rc != 0) return rc;
  const int rc = clfwar_send_routes(routes);
  libera_clfwar_routes(&routes);
  return rc;
}

int clfwar_check_routes_ents(const Entity* entity) {
  if (entity == nullptr) return 0;
  char name[ENT_NAME_SIZE + 1] = {};
  std::memcpy(name, entity->name, ENT_NAME_SIZE);
  clfwar_route* routes = nullptr;
  if (clfwar_load_routes(&routes) != 0) return 0;
  int used = 0;
  for (const clfwar_route* r = routes; r != nullptr && used == 0; r = r->next) {
    // The loop stops after the first route that names the entity, so this assignment cannot undo
    // an earlier hit.
    used = std::strncmp(r->gw_ent, name, sizeof r->gw_ent) == 0;
    // Compares the names as the route stores them: a group is found by its own name, not by those
    // of its members.
    for (const char* list : {r->src_ents, r->dst_ents, r->srv_ents})
      for (const std::string& n : names_of(list))
        if (n == name) used = 1;
  }
  libera_clfwar_routes(&routes);
  return used;
}
