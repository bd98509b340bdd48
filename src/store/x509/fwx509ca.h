// Installation of a certificate authority (CA) into the CA directory
// (kX509CaDir), where the verification code and the appliance's other
// programs look CAs up by OpenSSL's subject-name hash.  Called for every CA
// entity when the entity table is saved.
#pragma once

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

// Tests the certificate of `calen` bytes (PEM or DER) in `ca` and writes it
// as PEM into the CA directory, through a temporary file renamed over the
// target, mode 0640, owner root:daemon.  `nome` (at least 12 bytes; an
// entity's `cert_file` has 18) is the file name in and out: a stored name is
// kept (one holding "/" or longer than 11 characters counts as none); else the file that already holds a
// certificate of the same subject; else the first free "%08x.%x" of the
// subject hash, numbers 0 to 254.  A CA that is not self-signed must verify
// against the CAs the global authentication settings trust, looked up in
// `ents` (the table being saved).  `lockNum` is not used: the entity save
// reports the change.
// 0 installed (`nome` the file); 1 unreadable, or a self-signed certificate
// whose signature does not check; 2 not a CA; 5 a self-signed one out of its
// validity period; a verification code of fwx509.h; -1 every name of the
// hash taken (`nome` empty); -2 the file cannot be written (`nome` as it
// was).  Nothing is written unless the result is 0.
int fw_x509_add_ca(const unsigned char* ca, int calen, char* nome, vku32 lockNum, const Entity* ents, int ent_size);
