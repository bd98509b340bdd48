// The OpenVPN configuration directory as one zip archive: made for the
// replication to the other cluster members, and installed when a member
// receives it.  (The instance store and the files written per instance are
// not part of this unit yet.)
#pragma once

constexpr const char* OPENVPN_CONF_DIR = "/etc/openvpn";
constexpr const char* OPENVPN_CONF_ZIP = "/tmp/openvpn_conf.zip";
constexpr const char* OPENVPN_EMPTY_MARK = "/etc/openvpn/.empty";
constexpr const char* OPENVPN_OLD_DIR = "/etc/openvpn_tmp";
// The member prefix of every file of the archive.
constexpr const char* OPENVPN_ZIP_FOLDER = "openvpn";

// Zips the regular files below /etc/openvpn into /tmp/openvpn_conf.zip
// (replacing an old one), named "openvpn/" and their path below it.  0; 1
// archive not created; 2 directory not added; 3 archive not closed.
int create_openvpn_dir_zip();

// Replaces /etc/openvpn with the archive's tree, then removes the archive.
// The archive comes from another member, so it is checked whole first: every
// member must lie under "openvpn/" and be a regular file or a directory; it is
// extracted into a private staging directory and only then moved into place,
// so a refused or failed extraction keeps the old tree.  0; 1 the archive
// does not exist; 2 refused or extraction failed (old tree kept).
int replace_openvpn_conf_dir(const char* archive);

// 0 when every member of the archive at `archive` may be installed as above;
// -1 when it cannot be read; -2 a member is refused.
int openvpn_zip_check(const char* archive);
