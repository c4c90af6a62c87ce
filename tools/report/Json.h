// The JSON documents of a report are values first: each object of the
// document is built by one function as an ordered_json (its keys keep the
// order they were added in) and the whole is written once, on one line,
// in the form scripts have always read: ", " between items, ": " after a
// key, and every string escaped as JsonString escapes it (Report.h), so
// that nothing read from a disk reaches a terminal unescaped and bytes
// that are not UTF-8 are still written (as Latin-1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fatprobe {

using Json = nlohmann::ordered_json;

// `value` as one line of JSON text.
std::string JsonText(const Json& value);

// A list of strings.
Json JsonStrings(const std::vector<std::string>& items);

// The value, or null where there is none.
template <typename T>
Json OrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace fatprobe
