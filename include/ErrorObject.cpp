/*
 * Builds an error record with its text copied into a fixed buffer, and lists the record's single
 * interface name.
 */
#include "ErrorObject.h"

#include <cstring>

CErrorObject::CErrorObject(std::int32_t errorCode, const char* text) noexcept
    : message{},
      code(errorCode),
      sourceFile(nullptr),
      aux1(0),
      aux2(0),
      line(0),
      aux3(0),
      reportingModule(nullptr) {
  if (text != nullptr) {
    // Counting stops at 511, so a 600-character text keeps its first 511 and the terminator still
    // fits.
    std::size_t length = 0;
    while (length < kMessageSize - 1 && text[length] != '\0') ++length;
    std::memcpy(message, text, length);
    message[length] = '\0';
  }
}

std::span<const kv::InterfaceNameFn> CDefaultErrorObject::InterfaceNames() noexcept {
  // The record's one name is a literal, not derived from its type.
  static constexpr kv::InterfaceNameFn kNames[] = {[]() noexcept { return "IErrorObject"; }};
  return kNames;
}
