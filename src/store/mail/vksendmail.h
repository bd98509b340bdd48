// The library's mail sender: alerts, reports and exported logs go to the
// administrators through msmtp, run once per message when an SMTP relay with
// authentication is configured, else once per recipient domain towards that
// domain's mail exchanger.  Sending happens in a child process, so a caller
// is never held up by the network unless it asks to wait.  A second sender
// speaks SMTP itself to one given server.
//
// The parent prepares everything (parameters, recipient groups, message
// text) before it forks: the callers are threaded, and a child of a threaded
// process must not take the locks of the XML toolkit or of the crypto
// library.  The child only looks up exchangers and runs msmtp.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <vector>

#include "records/system/params.h"
#include "runtime/types/vktypes.h"

enum VkAttachmentType : vki32 {
  AttEndOfAttachments = 0,  // ends the array
  AttZipFile = 1,           // data: path of a zip file (text)
  AttRFC822MsgStream = 2,   // data: an open FILE*, `bytes` bytes are read
  AttRawContent = 3,        // data: `bytes` bytes of the caller's own part
  AttMaxAttachType = 4,     // the count; a type of 4 or more is refused
};
static_assert(sizeof(VkAttachmentType) == 4);

struct VkAttachment {
  VkAttachmentType type;
  const void* data;
  size_t bytes;
};

// One message; every pointer is borrowed from the caller.
struct mail_params {
  const char* from;  // may be null or empty
  const char* to;    // recipients separated by commas; not empty
  const char* subject;
  const char* msg;                  // the body (HTML when there are attachments)
  const VkAttachment* attachments;  // null, or ended by AttEndOfAttachments
};

// The boundary of every multipart message.
constexpr const char* VK_MAIL_BOUNDARY = "------------040604060801010109050609";

// Starts a child that sends the message and returns without waiting: 0 the
// child was started; 1 a part is missing or unsafe (a line break in the
// sender, the recipients or the subject), the message cannot be prepared,
// or the child cannot be created.  Nothing is started on 1.
int vksendmail_async(const char* from, const char* to, const char* subject, const char* msg,
                     const VkAttachment* attachments);

// The same, waiting for the child: 0 when every msmtp run ended with 0, else
// non-zero (1 for a missing part or a failed step, or the OR of the msmtp
// exit statuses).
int vksendmail(const char* from, const char* to, const char* subject, const char* msg, const VkAttachment* attachments);

// Both, with the mail settings given by the caller instead of read from the
// parameters file (the parameters' own test mail sends with the record it is
// about to store).
int vksendmail_with(const parametro_reg* params, const mail_params* mail, bool wait);

// Sends one message to one recipient over SMTP to `server` (a dotted-quad
// IPv4 address) on `port`; 0 or 1, with one message on standard error for a
// failure.  A reply of class 4 or 5 fails its step.  All arguments required.
int vksendmail_direct(const char* server, int port, const char* from, const char* to, const char* subject,
                      const char* body, const char* mimetype);

// ---- The steps, for the sender's own use and its tests ----

// The recipients grouped by domain: each item of `to` (split at commas,
// leading blanks skipped, cut at the next blank; empty items dropped),
// sorted by the text after its last "@" (empty without one), keeping the
// given order within a domain, each domain's addresses joined by commas.
std::vector<std::string> vksendmail_groups(const char* to);

// The whole text handed to msmtp for one group: 0, or 1 when an attachment
// cannot be read or has an unknown type (`out` is then empty).
int vksendmail_message(const char* from, const char* to, const char* subject, const char* msg,
                       const VkAttachment* attachments, std::string* out);

// The mail exchanger of `domain` with the lowest preference, through the
// name server set below or else the system's resolver: 0 with the name; -1
// no answer or no usable record; -2 the name is not a plain host name.
int vk_mx_lookup(const char* domain, std::string* host);
// The same through the name server `ns` (null: the system resolver's own).
int vk_mx_lookup_at(const sockaddr_in* ns, const char* domain, std::string* host);

// Reads a DNS answer and gives the exchanger of lowest preference among its
// MX records (the first of equals), without the final dot: 0; -1 malformed,
// an error reply, or no MX record in the answer section.
int vk_mx_parse(const vku8* answer, size_t len, std::string* host);

// True for a plain host name: letters, digits, '-' and '.', 1 to 253 of them.
bool vk_mail_host_ok(const std::string& host);

// The name server of the MX lookups, an IPv4 address and port; null goes
// back to the system resolver's own.  A process setting (the tests point it
// at a name server of their own).
void vksendmail_set_name_server(const char* ipv4, int port);
// A copy of that setting: false when none is set.
bool vksendmail_name_server(sockaddr_in* out);

// Reads one SMTP reply (one line, or several joined by "ddd-" lines) from
// the start of `buf`: 1 complete, with its code and the bytes it took; 0
// more bytes are needed; -1 not a reply (a line without a three-digit code,
// a code that changes between lines, or a line over 1000 bytes).
int vk_smtp_reply(const char* buf, size_t len, int* code, size_t* used);
