// The entity table as the IPsec configuration sees it: the process-wide
// copy of the table, reloaded when the file changes, that turns entity names
// into address text for the outside IPsec tools.  Used from one thread at a
// time.
#pragma once

#include <cstddef>
#include <string>

#include "records/core/entity.h"
#include "store/entity/table_provider.h"

// The longest text formatAsCIDR builds, in bytes: a decimal number from 1
// to 2^31 (absent or anything else: the default).
constexpr const char* kEntityTextMaxFile = "/vekmar/config/firewall/entity_text_max_bytes";
constexpr long long kEntityTextMaxDefault = 1 << 20;

class EntityProvider : public TableProvider<Entity_, std::string> {
 public:
  // The instance; nothing is loaded before the first checkReload.
  static EntityProvider* getInstance();
  ~EntityProvider() override;

  // The entity of that name, owned by the provider until the next reload.
  Entity_* find(const std::string& name) const override;

  // The entity as address text: a network as "ip/prefix", a host as its
  // address, a group as its members' texts joined by ",", an interface as
  // its current IPv4 address.  Throws std::runtime_error otherwise, and when
  // the text would pass the bound of kEntityTextMaxFile.
  std::string formatAsCIDR(const std::string& name) const;

 protected:
  void loadFromFile() override;
  std::string getTableFileName() override;
  void freeTable() override;

 private:
  void format(const std::string& name, int depth, size_t limit, std::string* out) const;
};
