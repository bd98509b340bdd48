// Shared by the exception and catalogue tests: a fresh catalogue and sandbox
// root per test, with the Portuguese and English fixture files in place.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/errors/vklanguage.h"
#include "support/testroot.h"

constexpr const char* kPtFile = "/vekmar/lang/messages_pt-br.xml";
constexpr const char* kEnFile = "/vekmar/lang/messages_en-us.xml";

class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() { delete VkLanguage::getInstance(); }
  ~CatalogueTest() override { delete VkLanguage::getInstance(); }

  VkLanguage* cat() { return VkLanguage::getInstance(); }
  // Copies the fixture files under the root.
  void installFixtures();
  // Writes a language file from its <modules> body.
  void writeModules(const std::string& path, const std::string& body);

  TestRoot root;
};

// UTF-8 (of the test's own literals) to Latin-1, for expected values.
std::string latin1(const std::string& utf8);
