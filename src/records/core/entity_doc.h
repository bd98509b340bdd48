// The entity document: collection `Entities`, `n_entity` first, one `entity`
// item per entity with its name, type, flags and icon and then the elements
// of its type (or of its members by id).  Rules, NAT rules, proxies and the
// IDS agent embed it; the configuration store keeps the entity table in it.
#pragma once

#include "records/core/entity.h"
#include "records/engine/recfield.h"

// The table of one entity and the document, for documents that embed it.
extern const RecTable kEntityTable;
extern const RecDocSpec kEntityDoc;

// Packs `count` entities in array order.  With `acm` 0, networks, hosts and
// groups without a name are left out of the document and of its count;
// otherwise every entity is written.  Results as every packer's.
int empacota_entidade_ex(char** text, int* len, const Entity* ents, vki32 count, int acm);

// Unpacks into a new array released with libera_entidade.  Entities without
// a name, of type 16 or of a type above 30 are dropped before anything is
// read for them, and the count is the number kept.  A document without
// `n_entity` gives no entities and 0.
int desempacota_entidade(const char* text, int len, Entity** ents, vki32* count);

// The list steps of one entity, with the document's current item on that
// entity (`item_rel` its path, "/entity"): nodes read so far stay linked to
// the entity on failure, for the caller's release.
int desempacota_email_ent(RecDoc* doc, const char* item_rel, Entity* ent);
int desempacota_file_ent(RecDoc* doc, const char* item_rel, Entity* ent);
int desempacota_addrs_list_ent(RecDoc* doc, const char* item_rel, Entity* ent);
