// Error records: code, message, source file and line of the report, and the
// module that reported it. The interface, IErrorObject, is declared in the
// public header. Records are built in memory that the Error module gives
// out and then belong to that module; a holder who wants to keep one takes
// a copy with Clone.
#pragma once

#include <cstdint>
#include <exception>
#include <span>

#include "IModule.h"
#include "MomObject.h"

// The fields and getters of a record; the object contract is left to the
// wrappers.
class CErrorObject : public IErrorObject {
 public:
  static constexpr std::size_t kMessageSize = 512;

  // `message` may be null; it is cut to kMessageSize - 1 characters.
  CErrorObject(std::int32_t code, const char* message) noexcept;
  CErrorObject(const CErrorObject&) = default;
  CErrorObject& operator=(const CErrorObject&) = delete;

  const char* GetMessageText() override { return message; }
  std::int32_t GetCode() override { return code; }
  const char* GetSourceFile() override { return sourceFile; }
  std::uint32_t GetAux2() override { return aux2; }
  std::uint32_t GetAux1() override { return aux1; }
  std::uint32_t GetLine() override { return line; }
  std::uint32_t GetAux3() override { return aux3; }
  IModule* GetReportingModule() override { return reportingModule; }

  // Where the report came from; set once the record is built.
  void SetOrigin(const char* file, std::uint32_t reportLine, IModule* module) noexcept {
    sourceFile = file;
    line = reportLine;
    reportingModule = module;
  }

 protected:
  char message[kMessageSize];
  std::int32_t code;
  const char* sourceFile;
  std::uint32_t aux1;
  std::uint32_t aux2;
  std::uint32_t line;
  std::uint32_t aux3;
  IModule* reportingModule;
};

class CDefaultErrorObject : public CErrorObject {
 public:
  static constexpr const char* kClassName = "CDefaultErrorObject";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept;

  CDefaultErrorObject(const std::int32_t& code, const char* const& message) noexcept
      : CErrorObject(code, message) {}
  CDefaultErrorObject(const CDefaultErrorObject&) = default;
};

namespace kv {

// Codes of the guarded invocation.
inline constexpr std::int32_t kErrorStdException = KVFAT_ERROR_STD_EXCEPTION;
inline constexpr std::int32_t kErrorUnknownException = KVFAT_ERROR_UNKNOWN_EXCEPTION;

// Posts one record to the Error module and returns `code`; does nothing more
// when the module or its log cannot be reached.
std::int32_t PostError(std::int32_t code, const char* message, std::uint32_t line,
                       IModule* reportingModule) noexcept;

// Posts a caught standard exception: code -10, the readable name of its
// dynamic type as the message, line 53.
std::int32_t PostException(const std::exception& caught, IModule* reportingModule) noexcept;

}  // namespace kv
