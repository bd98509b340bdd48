// The system's own exception family.  An exception carries where it was
// raised, a complement (an error number or a name) and the kind of failure;
// its human-readable text is looked up in the message catalogue when asked
// for, so it follows the current language.
//
// Thrown by value, caught by reference to VkException.
#pragma once

#include <exception>
#include <string>

#include "runtime/types/vktypes.h"

// Kinds of failure; also the message numbers of the catalogue's exception
// module.
enum VkExceptionMessages : vku32 {
  DefaultException = 0,
  IOException = 1,
  PermissionException = 2,
  FileNotFoundException = 3,
  InvalidFDException = 4,
  ReadException = 5,
  WriteException = 6,
  BindException = 7,
  ListenException = 8,
  ConnectException = 9,
  DataException = 10,
  XMLException = 11,
  XMLParserException = 12,
  XMLBuildException = 13,
  MemoryException = 14,
  ThreadException = 15,
  IPCException = 16,
};

class VkException : public std::exception {
 public:
  // `file` and `line` of the throwing statement; the complement as given, or
  // an integer as its decimal text.
  VkException(const std::string& file, vki32 line, const std::string& complement);
  VkException(const std::string& file, vki32 line, int complement);
  virtual ~VkException();

  // what() stays the standard one: a fixed generic text, never the
  // catalogue's, so it is safe to call at any time.

  // The catalogue text of this kind of failure in the current language.
  virtual std::string logString() const;
  virtual std::string complement() const;
  // The complement becomes `cmplStr`, or the decimal text of `cmpl` when
  // `cmplStr` is empty.
  virtual void setComplement(const std::string& cmplStr, int cmpl);
  // "<logString> - <complement> (<file>:<line>)\n"
  virtual std::string debugString() const;

  vki32 getLine() const { return mLine; }
  std::string getFile() const { return mFile; }
  vku32 exceptionId() const { return mExceptionId; }
  vku32 moduleId() const { return mModuleId; }

 protected:
  vki32 mLine;
  std::string mFile;
  std::string mComplement;
  vku32 mExceptionId;
  vku32 mModuleId;
};

// Input and output; the integer constructors take the system call's errno.
class VkIOException : public VkException {
 public:
  VkIOException(const std::string& file, vki32 line, int id);
  VkIOException(const std::string& file, vki32 line, const std::string& name);
  ~VkIOException() override;
};

class VkPermissionException : public VkIOException {
 public:
  VkPermissionException(const std::string& file, vki32 line, int id);
  VkPermissionException(const std::string& file, vki32 line, const std::string& name);
  ~VkPermissionException() override;
};

class VkFileNotFoundException : public VkIOException {
 public:
  VkFileNotFoundException(const std::string& file, vki32 line, int id);
  VkFileNotFoundException(const std::string& file, vki32 line, const std::string& name);
  ~VkFileNotFoundException() override;
};

class VkInvalidFDException : public VkIOException {
 public:
  VkInvalidFDException(const std::string& file, vki32 line, int id);
  ~VkInvalidFDException() override;
};

class VkReadException : public VkIOException {
 public:
  VkReadException(const std::string& file, vki32 line, int id);
  ~VkReadException() override;
};

class VkWriteException : public VkIOException {
 public:
  VkWriteException(const std::string& file, vki32 line, int id);
  ~VkWriteException() override;
};

class VkBindException : public VkIOException {
 public:
  VkBindException(const std::string& file, vki32 line, int id);
  ~VkBindException() override;
};

class VkListenException : public VkIOException {
 public:
  VkListenException(const std::string& file, vki32 line, int id);
  ~VkListenException() override;
};

class VkConnectException : public VkIOException {
 public:
  VkConnectException(const std::string& file, vki32 line, int id);
  ~VkConnectException() override;
};

class VkDataException : public VkException {
 public:
  VkDataException(const std::string& file, vki32 line, const std::string& comp);
  ~VkDataException() override;
};

class VkXMLException : public VkException {
 public:
  VkXMLException(const std::string& file, vki32 line, const std::string& comp);
  ~VkXMLException() override;
};

class VkXMLParserException : public VkXMLException {
 public:
  VkXMLParserException(const std::string& file, vki32 line, const std::string& comp);
  ~VkXMLParserException() override;
};

class VkXMLBuildException : public VkXMLException {
 public:
  VkXMLBuildException(const std::string& file, vki32 line, const std::string& comp);
  ~VkXMLBuildException() override;
};

class VkMemoryException : public VkException {
 public:
  VkMemoryException(const std::string& file, vki32 line, const std::string& comp);
  ~VkMemoryException() override;
};

class VkThreadException : public VkException {
 public:
  VkThreadException(const std::string& file, vki32 line, const std::string& comp);
  ~VkThreadException() override;
};

class VkIPCException : public VkException {
 public:
  VkIPCException(const std::string& file, vki32 line, const std::string& comp);
  ~VkIPCException() override;
};
