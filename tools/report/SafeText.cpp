#include "SafeText.h"

#include <cstdio>

namespace fatprobe {

TextUnit NextUnit(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  TextUnit unit{lead, 1, lead < 0x80};
  if (lead < 0xC2 || lead > 0xF4) return unit;  // ASCII, a continuation byte, or never a lead
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (text.size() - at < length) return unit;
  std::uint32_t value = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(at + k);
    if ((next & 0xC0) != 0x80) return unit;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((length == 3 && value < 0x800) || (value >= 0xD800 && value < 0xE000) ||
      (length == 4 && (value < 0x10000 || value > 0x10FFFF)))
    return unit;
  return TextUnit{value, length, true};
}

bool IsHiddenCodePoint(std::uint32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
  switch (c) {
    case 0x061C:  // Arabic letter mark
    case 0x180E:  // Mongolian vowel separator
    case 0x200B:  // zero width space
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
    case 0xFEFF:  // zero width no-break space (byte order mark)
      return true;
    default:
      break;
  }
  return (c >= 0x2028 && c <= 0x202E) ||  // line and paragraph separators, embeddings, overrides
         (c >= 0x2060 && c <= 0x2064) ||  // word joiner, invisible operators
         (c >= 0x2066 && c <= 0x206F) ||  // isolates, deprecated format characters
         (c >= 0xFFF9 && c <= 0xFFFB) ||  // interlinear annotation
         (c >= 0xE0000 && c <= 0xE007F);  // tags
}

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](unsigned char b) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    out += hex;
  };
  for (std::size_t i = 0; i < text.size();) {
    const TextUnit unit = NextUnit(text, i);
    if (!unit.utf8 || IsHiddenCodePoint(unit.value)) {
      for (std::size_t k = 0; k < unit.length; ++k) escape(static_cast<unsigned char>(text[i + k]));
    } else if (unit.value == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
      escape('\\');
    } else {
      out.append(text, i, unit.length);
    }
    i += unit.length;
  }
  return out;
}

}  // namespace fatprobe
