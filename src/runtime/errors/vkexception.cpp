/*
 * Implements the exception family around VkException, which holds all the state; the subclasses
 * only overwrite the kind. The message text is not stored: logString asks VkLanguage for it by
 * module and kind on every call, so it depends on what the catalogue holds at that moment. Macros
 * generate the subclasses' constructors and destructors.
 */
#include "runtime/errors/vkexception.h"

#include "runtime/errors/vklanguage.h"
#include "runtime/text/strhelperstl.h"

VkException::VkException(const std::string& file, vki32 line, const std::string& complement)
    : mLine(line), mFile(file), mComplement(complement), mExceptionId(DefaultException), mModuleId(Exception) {}

// An errno of 2 is stored as the text "2".
VkException::VkException(const std::string& file, vki32 line, int complement)
    : VkException(file, line, StrHelperStl::num2str(complement)) {}

VkException::~VkException() = default;

// The first call may create the catalogue. With no texts loaded for the module the result is
// "Invalid module", not an error.
std::string VkException::logString() const { return VkLanguage::getInstance()->getMessage(mModuleId, mExceptionId); }

std::string VkException::complement() const { return mComplement; }

void VkException::setComplement(const std::string& cmplStr, int cmpl) {
  mComplement = cmplStr.empty() ? StrHelperStl::num2str(cmpl) : cmplStr;
}

// Goes through the virtual logString but reads mComplement directly, so an override of
// complement() does not show here.
std::string VkException::debugString() const {
  return logString() + " - " + mComplement + " (" + mFile + ":" + StrHelperStl::num2str(mLine) + ")\n";
}

// Each class sets its kind after its base's constructor has run, so the most
// derived class wins.
#define VK_EXCEPTION_CTOR(Class, Base, Arg, Kind) \
  Class::Class(const std::string& file, vki32 line, Arg value) : Base(file, line, value) { mExceptionId = Kind; }
#define VK_EXCEPTION_DTOR(Class) Class::~Class() = default;

#define VK_IO_EXCEPTION(Class, Kind)                 \
  VK_EXCEPTION_CTOR(Class, VkIOException, int, Kind) \
  VK_EXCEPTION_DTOR(Class)
// Adds the text constructor to the integer one; the destructor already comes from VK_IO_EXCEPTION
// and must not be defined twice.
#define VK_IO_EXCEPTION_NAMED(Class, Kind) \
  VK_IO_EXCEPTION(Class, Kind)             \
  VK_EXCEPTION_CTOR(Class, VkIOException, const std::string&, Kind)
#define VK_TEXT_EXCEPTION(Class, Base, Kind)               \
  VK_EXCEPTION_CTOR(Class, Base, const std::string&, Kind) \
  VK_EXCEPTION_DTOR(Class)

// For VkFileNotFoundException the kind goes from 0 in VkException to 1 in VkIOException to 3 in
// its own body; mModuleId stays Exception throughout.
VK_EXCEPTION_CTOR(VkIOException, VkException, int, IOException)
VK_EXCEPTION_CTOR(VkIOException, VkException, const std::string&, IOException)
VK_EXCEPTION_DTOR(VkIOException)
VK_IO_EXCEPTION_NAMED(VkPermissionException, PermissionException)
VK_IO_EXCEPTION_NAMED(VkFileNotFoundException, FileNotFoundException)
VK_IO_EXCEPTION(VkInvalidFDException, InvalidFDException)
VK_IO_EXCEPTION(VkReadException, ReadException)
VK_IO_EXCEPTION(VkWriteException, WriteException)
VK_IO_EXCEPTION(VkBindException, BindException)
VK_IO_EXCEPTION(VkListenException, ListenException)
VK_IO_EXCEPTION(VkConnectException, ConnectException)

VK_TEXT_EXCEPTION(VkDataException, VkException, DataException)
VK_TEXT_EXCEPTION(VkXMLException, VkException, XMLException)
VK_TEXT_EXCEPTION(VkXMLParserException, VkXMLException, XMLParserException)
VK_TEXT_EXCEPTION(VkXMLBuildException, VkXMLException, XMLBuildException)
VK_TEXT_EXCEPTION(VkMemoryException, VkException, MemoryException)
VK_TEXT_EXCEPTION(VkThreadException, VkException, ThreadException)
VK_TEXT_EXCEPTION(VkIPCException, VkException, IPCException)
