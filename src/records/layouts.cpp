// Every record header in one translation unit, so that the layout checks of
// each (sizes and offsets that files, the kernel and peers rely on) are
// compiled even before a unit of its own uses the header.
#include "records/cluster/cluster.h"
#include "records/cluster/monitoring.h"
#include "records/libera.h"
#include "records/packet/packet.h"
#include "records/sitecat/sitecat.h"
#include "records/proxies/urld_hit.h"
#include "records/system/fwcaptive_xsg.h"
#include "records/system/fwvpnlink_msg.h"
#include "records/system/machine.h"
#include "records/system/params.h"
#include "records/system/personad_recs.h"
#include "records/system/stat.h"
#include "records/system/user_code.h"
#include "records/vpn/clfwaccess_servers.h"
#include "records/vpn/clfwroamlinkd.h"
#include "records/vpn/clfwvlangw.h"
#include "records/vpn/clfwvpnlink.h"
#include "records/vpn/fwtlsproxd.h"

// Category-list values that documents carry as fixed byte blocks.
static_assert(sizeof(sitecat_cat::serial) == 16 && sizeof(sitecat_cats_req::lingua) == 6);
