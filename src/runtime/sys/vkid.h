// The appliance identity: a 64-bit number naming one appliance or cluster
// member, its text form, its file and lists of identities in XML.
#pragma once

#include "runtime/types/vktypes.h"

// Text form: 16 upper-case hex digits in four groups ("0100-0000-0000-0000"),
// the least significant byte first.
enum { VKID_TEXT_LEN = 19, VKID_TEXT_SIZE = 20 };

#define VKID_DEFAULT_FILE "/etc/vkid"
#define VKID_FIREWALL_FILE "/vekmar/config/firewall/vkid.tab"

// Reads the identity file (`path` as given, or the default file under the
// sandbox root when null).  0, or -1 when it cannot be opened, is empty or
// its first line is not the text form (*id is then 0).
int vkid_get(vkid* id, const char* path);

// Writes the text form and a newline to the file (default as above),
// replacing it atomically and durably.  0, or -1 on failure (the old file is
// then left as it was).
int vkid_save(vkid id, const char* path);

// The text form into `out` (VKID_TEXT_SIZE bytes), terminated.
void vkid_show(vkid id, char* out);

// The identifier of a text form; 0 for a text not in the form written
// (length, dashes, upper-case hex digits).
vkid vkid_str2bin(const char* text);

// The same with the check's result: 0, or -1 for a text not in the form.
int vkid_parse(const char* text, vkid* id);

// A new random identifier from the crypto library's generator.  `flags` has
// no effect.
vkid vkid_generate(int flags);

// The identity list document (<data><vkids><vkid>decimal</vkid>...): a new
// text the caller frees with parserXML::_xmlFree, and its length.  No
// identifiers give no text, length 0 and 0.  0, or -1 on a toolkit failure.
int vkid_pack_vkid(char** text, int* len, const vkid* ids, int count);

// Parses an identity list document into a new array (freed with free()) in
// document order.  No text, length 0 or no vkid elements give none and 0; -1
// when the text does not parse or a vkid element is not a decimal 64-bit
// number; -2 when memory is short.
int vkid_unpack_vkid(const char* text, int len, vkid** ids, int* count);
