// The OpenVPN server's authentication plug-in: it forwards the server's
// instance start and stop, each client's credentials, address, address
// change and disconnection to fwvpnlinkd as fwvpnlink_msg datagrams on
// /run/fwvpnlinkd.sock, and answers the server's credential check with
// fwvpnlinkd's verdict.
//
// It is loaded into the server's process, so it uses the C library only: no
// allocation through C++, no exceptions, nothing of the rest of the system
// but the message's layout.  The shared object exports the three entry
// points and send_msg; what this header declares besides is for the tests
// and fuzzers, which build the same source as a static library.
#pragma once

#include <openvpn/openvpn-plugin.h>
#include <sys/types.h>

#include "records/system/fwvpnlink_msg.h"

// The plug-in's handle: the datagram socket connected to fwvpnlinkd (and
// bound to an abstract name of its own, where verdicts come back; -1 after a
// reconnection failed), the socket file it was connected to, the tag of the
// next credential check, and how long a check waits for its verdict.
struct fwvpnlink_ctx {
  int sock;
  vku32 next_tag;
  int wait_seconds;
  dev_t peer_dev;
  ino_t peer_ino;
};

// While a credential check waits, fwvpnlinkd is looked at this often: one
// that has gone (killed during the check) answers nothing, and the check is
// refused at once instead of holding the server's only thread for the rest
// of the wait.
constexpr int FWVPNLINK_PEER_CHECK_MS = 250;

// The events whose bits make the plug-in's type mask.
constexpr unsigned FWVPNLINK_PLUGIN_MASK =
    OPENVPN_PLUGIN_MASK(OPENVPN_PLUGIN_UP) | OPENVPN_PLUGIN_MASK(OPENVPN_PLUGIN_DOWN) |
    OPENVPN_PLUGIN_MASK(OPENVPN_PLUGIN_IPCHANGE) | OPENVPN_PLUGIN_MASK(OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY) |
    OPENVPN_PLUGIN_MASK(OPENVPN_PLUGIN_CLIENT_DISCONNECT) | OPENVPN_PLUGIN_MASK(OPENVPN_PLUGIN_LEARN_ADDRESS);

extern "C" {
// Sends the whole 2016-byte message on the handle's socket: 0, or -1 (no
// handle, or the message was not taken whole).  When the send fails because
// fwvpnlinkd has gone (it was restarted since), the handle connects to the
// socket there now, once, and sends again.
int send_msg(fwvpnlink_ctx* ctx, const fwvpnlink_msg* msg);
}

namespace fwvpnlink_plugin {

// The value of the first environment string "<name>=<value>"; nullptr when
// there is none or no environment.
const char* get_env(const char* name, const char* const envp[]);

// The instance name taken from the `config` string: the file name after the
// last '/' up to the first '.' after it, at most 255 characters, in one
// static buffer overwritten at each call; nullptr without `config`.
const char* get_instance_name(const char* const envp[]);

// The plug-in's arguments after its path: none, or "wait=<seconds>" with
// 1 to FWVPNLINK_VERDICT_WAIT_SECONDS.  0 with the wait set, -1 otherwise.
int parse_args(const char* const argv[], int* wait_seconds);

// Builds the message of an event row from the environment (the message is
// cleared on entry): 0, or -1 when a string the row needs is missing or
// does not parse (a port that is not a number from 0 to 65535).
int build_message(int type, const char* const envp[], fwvpnlink_msg* msg);

// One datagram of `n` bytes (the length before any cut) read where verdicts
// come back: 1 the verdict on the check with `tag` for `user` accepts, 0 it
// refuses, -1 it is not that verdict.
int read_verdict(const void* buf, long n, vku32 tag, const char* user);

// Waits up to the handle's wait for the verdict on the check with `tag` for
// `user`, dropping datagrams that are not that verdict; the wait ends early
// when fwvpnlinkd has gone.  True only for an acceptance.
bool wait_verdict(const fwvpnlink_ctx* ctx, vku32 tag, const char* user);

// False when the fwvpnlinkd that the handle is connected to has gone: its
// socket file was replaced or removed, or nothing is bound there any more.
bool peer_alive(const fwvpnlink_ctx* ctx);

}  // namespace fwvpnlink_plugin
