#include "Json.h"

#include "Report.h"

namespace fatprobe {

namespace {

// The document's depth is that of the schema (a handful of levels), so
// the recursion is bounded by the code, not by the disk.
void Write(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto item = value.begin(); item != value.end(); ++item) {
        if (!first) out += ", ";
        first = false;
        out += JsonString(item.key());
        out += ": ";
        Write(item.value(), out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        Write(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      out += JsonString(value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += value.dump();  // the shortest text that reads back as the same number
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace

std::string JsonText(const Json& value) {
  std::string out;
  Write(value, out);
  return out;
}

Json JsonStrings(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace fatprobe
