// The site-to-site OpenVPN instances: their store, the OpenVPN configuration
// file and the tunnel device's interface file of each, and the OpenVPN
// configuration directory as one zip archive, made for the replication to
// the other cluster members and installed when a member receives it.
//
// An instance's name becomes a directory, a file name and (cut to 10
// characters after "tun") a device name, so only names of letters, digits,
// "_", "-" and "." (not "." or "..") are written anywhere.
#pragma once

#include "records/core/entity.h"
#include "records/vpn/clfwvpnlink.h"

constexpr const char* OPENVPN_STORE = "/vekmar/config/firewall/fwvpnlink_conf.tab";
constexpr const char* OPENVPN_STORE_TEMP = "/vekmar/config/firewall/fwvpnlink_conf.tmp";
constexpr const char* OPENVPN_IFCFG_DIR = "/etc/sysconfig/network-scripts";

constexpr const char* OPENVPN_CONF_DIR = "/etc/openvpn";
constexpr const char* OPENVPN_CONF_ZIP = "/tmp/openvpn_conf.zip";
constexpr const char* OPENVPN_EMPTY_MARK = "/etc/openvpn/.empty";
constexpr const char* OPENVPN_OLD_DIR = "/etc/openvpn_tmp";
// The member prefix of every file of the archive.
constexpr const char* OPENVPN_ZIP_FOLDER = "openvpn";

// ---- the instance store

// Reads the stored instances into `list` (its old entries are not released).
// 0, also when there is no store (the list then untouched); load_gz_file's
// code when the store cannot be read; -1 when it does not unpack (the list
// then empty); -3 a null list.
int clfwvpnlink_load_conf(openvpn_instance_list* list);

// Stores the list (gzip container, mode 0640, root:daemon) and records the
// change under `lockNum`.  A null list removes the store.  Removal: 0 (also
// when there was none) or -1.  Otherwise 0; -1 not packed; -2 not saved (the
// old store kept); -3 an instance's name refused (nothing saved); else the
// change log's code, the store already saved.  No daemon is told.
int clfwvpnlink_save_conf(const openvpn_instance_list* list, int lockNum);

// 1 when `name` (terminated within 16 bytes) may name an instance's
// directory, files and device.
int clfwvpnlink_name_ok(const char* name);

// ---- files per instance

// Writes /etc/openvpn/<name>/<name>.conf (creating the directories, 0755),
// through a temporary file and a rename, mode 0640.  0; -1 the file cannot be
// written; -2 the instance refused (a name as above, a peer that is not one
// word of plain characters, no first peer where this side connects, a cipher
// beyond the table), nothing written.
int clfwvpnlink_parse_conf(const openvpn_instance* inst);

// The tunnel device of an instance: "tun" and at most 10 characters of the
// name.  `dev` holds 16 bytes.
void clfwvpnlink_device(const openvpn_instance* inst, char* dev);

// Sets the tunnel device's keys in ifcfg-tun<first 10 characters of the
// name> (other keys of an existing file kept), with the host entity `local`'s
// address.  0; -1 a null argument; -2 the name refused or the entity is no
// IPv4 or IPv6 host with a readable address; -3 the file not written.
int clfwvpnlink_create_ifcfg(const openvpn_instance* inst, const Entity* local);

// The interface file of every stored instance whose local address is an IPv4
// or IPv6 host entity.  0 (also with no store); -1 the entity table or the
// store cannot be read; -3 a file not written (the others still are).
int clfwvpnlink_create_ifcfgs();

// Removes the interface file of the instance named `name`: the one that
// creation writes (tun and the first 10 characters) and, for a longer name,
// the one named after the whole name that older versions wrote.  0, also when
// none exists; -1 a null or refused name.
int clfwvpnlink_remove_ifcfg(const char* name);

// clfwvpnlink_remove_ifcfg for every stored instance: 0; -1 the store cannot
// be read.
int clfwvpnlink_remove_ifcfgs();

// ---- the directory archive

// Zips the regular files below /etc/openvpn into /tmp/openvpn_conf.zip
// (replacing an old one), named "openvpn/" and their path below it.  0; 1
// archive not created; 2 directory not added; 3 archive not closed.
int create_openvpn_dir_zip();

// Replaces /etc/openvpn with the archive's tree, then removes the archive.
// The interface files of the stored instances are removed first and rebuilt
// afterwards, also when the extraction fails.
// The archive comes from another member, so it is checked whole first: every
// member must lie under "openvpn/" and be a regular file or a directory; it is
// extracted into a private staging directory and only then moved into place,
// so a refused or failed extraction keeps the old tree.  0; 1 the archive
// does not exist; 2 refused or extraction failed (old tree kept).
int replace_openvpn_conf_dir(const char* archive);

// 0 when every member of the archive at `archive` may be installed as above;
// -1 when it cannot be read; -2 a member is refused.
int openvpn_zip_check(const char* archive);

// The directory as archive bytes for the configuration client, in a new
// buffer the caller frees with free() (the marker /etc/openvpn/.empty made
// first, so an empty directory still gives an archive).  0; 1 a null
// argument; 2 zip failed; 3 archive not opened; 4 empty archive; 5 no memory;
// 6 short read.  The archive file is removed.
int load_openvpn_dir_to_buffer(char** buf, int* len);

// Installs archive bytes from the configuration client as /etc/openvpn.  0,
// also for no bytes (nothing done); 1 the archive cannot be written; 2 the
// replacement failed (the old tree kept).
int save_openvpn_dir_from_buffer(const char* buf, int len);

// Asks fwvpnlinkd to replicate /etc/openvpn: 2016 (the bytes sent); -1 no
// socket; -2 no connection; -3 not sent.
int request_openvpn_dir_replication();
