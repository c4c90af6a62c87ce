// Labels decoded from their OEM code page: the built-in code page 437 entry
// by entry, and the system converter's answer for a byte it cannot map.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Codepage.h"

namespace fatprobe {
namespace {

LabelDecoder Decoder(unsigned codepage) {
  std::string error;
  std::optional<LabelDecoder> decoder = LabelDecoder::Open(codepage, error);
  if (!decoder) ADD_FAILURE() << error;
  return decoder.value_or(*LabelDecoder::Open(kDefaultCodepage, error));
}

TEST(CodepageTest, Cp437UpperHalfIsTheReferenceTable) {
  // Bytes 80 to FF as DOS shows them, sixteen to a line; FF is the no-break
  // space.
  const char* const kRows[8] = {
      "ÇüéâäàåçêëèïîìÄÅ",  // 80
      "ÉæÆôöòûùÿÖÜ¢£¥₧ƒ",  // 90
      "áíóúñÑªº¿⌐¬½¼¡«»",  // A0
      "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐",  // B0
      "└┴┬├─┼╞╟╚╔╩╦╠═╬╧",  // C0
      "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀",  // D0
      "αßΓπΣσµτΦΘΩδ∞φε∩",  // E0
      "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0",  // F0
  };
  const LabelDecoder decoder = Decoder(kDefaultCodepage);
  for (unsigned row = 0; row < 8; ++row) {
    std::string bytes;
    for (unsigned b = 0; b < 16; ++b) bytes += static_cast<char>(0x80 + row * 16 + b);
    EXPECT_EQ(decoder.Decode(bytes), kRows[row]) << "bytes from " << std::hex << 0x80 + row * 16;
  }
  EXPECT_EQ(decoder.Decode("LABEL 1"), "LABEL 1");
}

TEST(CodepageTest, AByteTheCodePageLacksBecomesTheReplacementCharacter) {
  // AA has no character in code page 1253; the letters around it stand.
  EXPECT_EQ(Decoder(1253).Decode("A\xAA" "B\xC1"), "A\xEF\xBF\xBD" "B\xCE\x91");
}

}  // namespace
}  // namespace fatprobe
