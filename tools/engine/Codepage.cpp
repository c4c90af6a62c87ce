#include "Codepage.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

#include "Utf8.h"

namespace fatprobe {

namespace {

// Code page 437 above ASCII, as Unicode code points.
constexpr std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string DecodeCp437(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) AppendUtf8(out, b < 0x80 ? b : kCp437High[b - 0x80]);
  return out;
}

#if defined(_WIN32)

bool CanConvert(unsigned codepage) { return IsValidCodePage(codepage) != 0; }

// `count` bytes in the code page as UTF-8, or empty when one of them does
// not convert.
std::string Convert(unsigned codepage, const char* bytes, int count) {
  wchar_t wide[64];
  const int n = MultiByteToWideChar(codepage, MB_ERR_INVALID_CHARS, bytes, count, wide, 64);
  if (n <= 0) return {};
  char utf8[256];
  const int m = WideCharToMultiByte(CP_UTF8, 0, wide, n, utf8, sizeof utf8, nullptr, nullptr);
  return m > 0 ? std::string(utf8, static_cast<std::size_t>(m)) : std::string();
}

// The whole label at once, so that double-byte code pages decode; when a
// byte does not convert, one byte at a time, so that it costs only itself.
std::string DecodeWith(unsigned codepage, const std::string& bytes) {
  std::string out;
  // A label is at most 32 bytes, well within Convert's buffers.
  if (!bytes.empty() && bytes.size() <= 32)
    out = Convert(codepage, bytes.data(), static_cast<int>(bytes.size()));
  if (!out.empty() || bytes.empty()) return out;
  for (char b : bytes) {
    const std::string one = Convert(codepage, &b, 1);
    out += one.empty() ? std::string(kReplacement) : one;
  }
  return out;
}

#else

std::string IconvName(unsigned codepage) { return "CP" + std::to_string(codepage); }

bool CanConvert(unsigned codepage) {
  iconv_t cd = iconv_open("UTF-8", IconvName(codepage).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

std::string DecodeWith(unsigned codepage, const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", IconvName(codepage).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes.size() * 3, '?');
  std::string out;
  std::vector<char> in(bytes.begin(), bytes.end());
  char* from = in.data();
  std::size_t left = in.size();
  // A label is at most 32 bytes; each byte gives at most 4 UTF-8 bytes.
  std::vector<char> buffer(left * 4 + 8);
  while (left > 0) {
    char* to = buffer.data();
    std::size_t room = buffer.size();
    const std::size_t done = iconv(cd, &from, &left, &to, &room);
    out.append(buffer.data(), static_cast<std::size_t>(to - buffer.data()));
    if (done == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An unmapped or incomplete byte: replace it and go on after it.
      out += kReplacement;
      ++from;
      --left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

#endif

}  // namespace

std::optional<LabelDecoder> LabelDecoder::Open(unsigned codepage, std::string& error) {
  if (codepage != kDefaultCodepage && !CanConvert(codepage)) {
    error = "code page " + std::to_string(codepage) + " cannot be converted on this system";
    return std::nullopt;
  }
  return LabelDecoder(codepage);
}

std::string LabelDecoder::Decode(const std::string& bytes) const {
  return codepage_ == kDefaultCodepage ? DecodeCp437(bytes) : DecodeWith(codepage_, bytes);
}

std::string HexBytes(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", b);
    out += text;
  }
  return out;
}

}  // namespace fatprobe
