// The process-wide message catalogue: maps a module id and a message number
// to a text in the current language.  Texts come from language files that a
// program registers by path; a file's language is the text after the last
// "_" of its path (at most 5 characters: "msgs_pt-br.xml" is "pt-br").
//
// A language file:
//   <modules>
//     <module><id>0</id>
//       <messages>
//         <any><enum>NAME</enum><log>text in UTF-8</log></any>   message 0
//         ...                                                     message 1, ...
//
// Texts are stored and returned in Latin-1, at most 254 bytes each.  Paths
// are system paths, opened under the sandbox root.
//
// No lock: registering files and changing the language must not overlap
// with lookups; lookups alone may run in several threads at once.  Every
// failure is thrown as a member of the VkException family.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "runtime/types/vktypes.h"

typedef struct _xmlDoc xmlDoc;

enum VkModules : vku32 {
  Exception = 0,
  FwPersonaApi = 1,
  FwSessionModuleId = 2,
  FwHttpModuleId = 3,
  FwGeralConfigModuleId = 4,
  FwXsgModuleId = 5,
};

// Longest text the catalogue keeps, in Latin-1 bytes.
constexpr size_t VK_LANGUAGE_TEXT_MAX = 254;

class VkLanguage {
 public:
  // The single instance, created on first use (also when first uses race).
  static VkLanguage* getInstance();
  // Clears the single instance, so that a later getInstance makes a new one.
  virtual ~VkLanguage();
  VkLanguage(const VkLanguage&) = delete;
  VkLanguage& operator=(const VkLanguage&) = delete;

  // Registers each path in order (VkDataException at a path without "_";
  // the paths before it stay registered and nothing is reloaded), then
  // reloads once when a path was new and a language is chosen.
  virtual void setLanguageFiles(const std::list<std::string>& files);
  // Registers one path; a new one reloads the current language.
  virtual void setLanguageFile(const std::string& file);
  virtual std::string getCurrentLanguage();
  // Chooses the language and reloads its texts.  A language without files
  // keeps the texts loaded before.
  virtual void setCurrentLanguage(const std::string& text);
  // The registered language codes, in ascending byte order.
  virtual std::list<std::string> getLanguagesStrings();
  // The text; "Invalid module" when the module has none, "String not
  // loaded" when `msgId` is past its last text.
  virtual std::string getMessage(vku32 module, vku32 msgId);

 protected:
  VkLanguage() = default;

 private:
  // Registers `file`; true when it was not registered before.
  bool addFile(const std::string& file);
  void loadMessages();
  void readMessages(xmlDoc* doc);

  static std::atomic<VkLanguage*> mInstance;
  std::string mLanguage;
  std::map<std::string, std::vector<std::string>> mFiles;
  std::map<vku32, std::vector<std::string>> mMessages;
};
