/*
 * Checks finished text in four forms: one-line JSON, an sfdisk script, KEY=value lines for a
 * shell, and text for a terminal. Each check walks the text from its start, stops at the first
 * problem and returns it as words, or returns an empty string when it finds none. The JSON check
 * runs a recursive-descent parser whose position and first error are its whole state. The script
 * and export checks split the text into lines first and test them with small predicates. The JSON
 * strings and the terminal check share one UTF-8 decoder. The views point into the caller's text,
 * which must live through the call.
 */
#include "OutputChecks.h"

#include <cstdint>
#include <set>
#include <vector>

namespace kv::test {

namespace {

std::string AtLine(std::size_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// The lines of `text`, which must end in a newline (or be empty).
bool SplitLines(std::string_view text, std::vector<std::string_view>& lines) {
  if (!text.empty() && text.back() != '\n') return false;
  std::size_t from = 0;
  while (from < text.size()) {
    // The test for a final newline guarantees that this search succeeds. "a\n\nb\n" gives "a", ""
    // and "b", with no empty line after the last newline.
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return true;
}

// The code point of the UTF-8 sequence at text[i], advancing i past it;
// -1 for a malformed, overlong or surrogate sequence.
long NextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return ++i, c;
  // A continuation byte (0x80 to 0xBF) cannot start a sequence and gets length 0. Lead bytes above
  // 0xF4 could only encode values past 0x10FFFF.
  std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (length == 0 || c > 0xF4 || i + length > text.size()) return -1;
  // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For C3 A9 this gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
  long code = c & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return -1;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The least code point that needs each length. C0 80 decodes to 0, below 0x80, and so is refused
  // as overlong.
  static const long kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
  i += length;
  return code;
}

// Characters that change the order in which text is shown while being invisible themselves: marks,
// embeddings, overrides and isolates.
bool IsBidiControl(long code) {
  return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

// A strict recursive-descent JSON parser; nesting is bounded so that a
// deep document cannot exhaust the stack.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  // Failing paths record a message through Error before they give false, so an empty error_ means
  // that the whole text parsed.
  std::string Parse() {
    SkipSpace();
    if (!Value(0)) return error_;
    SkipSpace();
    if (pos_ != text_.size()) Error("text after the document");
    return error_;
  }

 private:
  static constexpr int kMaxDepth = 64;

  // Gives false so that a caller can report and fail in one statement. The first message wins, and
  // its byte position counts from 0.
  bool Error(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(pos_);
    return false;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // The '\0' at the end matches no branch of the grammar, so a text cut short falls into the
  // ordinary error paths without an out-of-range read.
  char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
  }
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return Error("unknown literal");
    pos_ += word.size();
    return true;
  }

  bool Value(int depth) {
    // The document itself is at depth 0 and Object and Array pass depth + 1 to their contents, so
    // a value at depth 64 still parses and one at 65 does not.
    if (depth > kMaxDepth) return Error("nesting too deep");
    switch (Peek()) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': { std::string ignored; return String(ignored); }
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      // The end of the text and stray characters land here too, and Number reports them as
      // "expected a value".
      default: return Number();
    }
  }

  bool Object(int depth) {
    ++pos_;
    SkipSpace();
    // The empty object is settled before the loop. After a comma the loop insists on a key, so
    // {"a":1,} is refused.
    if (Peek() == '}') return ++pos_, true;
    std::set<std::string> keys;
    for (;;) {
      SkipSpace();
      if (Peek() != '"') return Error("expected a key");
      std::string key;
      if (!String(key)) return false;
      if (!keys.insert(key).second) return Error("a key given twice");
      SkipSpace();
      if (Peek() != ':') return Error("expected ':'");
      ++pos_;
      SkipSpace();
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Peek() == ',') { ++pos_; continue; }
      if (Peek() == '}') return ++pos_, true;
      return Error("expected ',' or '}'");
    }
  }

  bool Array(int depth) {
    ++pos_;
    SkipSpace();
    if (Peek() == ']') return ++pos_, true;
    for (;;) {
      SkipSpace();
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Peek() == ',') { ++pos_; continue; }
      if (Peek() == ']') return ++pos_, true;
      return Error("expected ',' or ']'");
    }
  }

  // Reads four hex digits of either case and moves pos_ past them, so "00e9" gives 14 * 16 + 9 =
  // 233. Gives -1 at the first other character, the end of the text included.
  int Hex4() {
    int value = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      const char c = Peek();
      const int digit = c >= '0' && c <= '9' ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // The string's contents are kept raw (escapes as written): enough to
  // tell keys apart, which is all the checks need.
  bool String(std::string& raw) {
    ++pos_;
    const std::size_t begin = pos_;
    for (;;) {
      if (AtEnd()) return Error("unterminated string");
      const unsigned char c = static_cast<unsigned char>(Peek());
      // The closing quote and control characters must be caught before NextCodePoint, which would
      // accept them as plain ASCII.
      if (c == '"') break;
      if (c < 0x20) return Error("raw control character in a string");
      if (c == '\\') {
        ++pos_;
        const char e = Peek();
        if (e == 'u') {
          ++pos_;
          const int unit = Hex4();
          if (unit < 0) return Error("bad \\u escape");
          if (unit >= 0xDC00 && unit <= 0xDFFF) return Error("lone low surrogate");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return Error("lone high surrogate");
            pos_ += 2;
            const int low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) return Error("lone high surrogate");
          }
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos || AtEnd())
          return Error("bad escape");
        ++pos_;
        continue;
      }
      // Moves pos_ past the whole sequence, or leaves it at the lead byte on failure, so that the
      // error names where the bad sequence starts.
      if (NextCodePoint(text_, pos_) < 0) return Error("malformed UTF-8 in a string");
    }
    raw.assign(text_.substr(begin, pos_ - begin));
    ++pos_;
    return true;
  }

  bool Digits() {
    const std::size_t begin = pos_;
    while (Peek() >= '0' && Peek() <= '9') ++pos_;
    return pos_ > begin;
  }

  bool Number() {
    if (Peek() == '-') ++pos_;
    // A leading 0 stands alone: "01" leaves the 1 unread, and the caller then refuses it.
    if (Peek() == '0') ++pos_;
    else if (!Digits()) return Error("expected a value");
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) return Error("no digits after '.'");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) return Error("no digits in the exponent");
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

bool IsDigits(std::string_view s) {
  // UINT64_MAX has 20 digits, so a longer string is refused even when its extra digits are leading
  // zeros.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal number that fits 64 bits.
bool ParseU64(std::string_view s, std::uint64_t& value) {
  if (!IsDigits(s)) return false;
  value = 0;
  for (char c : s) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, which could wrap. At 1844674407370955161 a next digit of 5
    // still passes, giving UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsMbrType(std::string_view s) {
  if (s.empty() || s.size() > 2) return false;
  for (char c : s)
    if (!IsHexDigit(c)) return false;
  return true;
}

// "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
bool IsGuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHexDigit(s[i])) return false;
  }
  return true;
}

// A GPT name between double quotes: nothing that ends the quotes early or
// that sfdisk would take as an escape.
bool IsQuotedName(std::string_view s) {
  // The length test keeps a lone quote from serving as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (unsigned char c : s.substr(1, s.size() - 2))
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Splits the line at ", " and wants start, size and type first, in that order. The optional fields
// may follow in any order. `gpt` comes from the script's label and decides the form of the type
// and which optional fields may appear.
std::string PartitionLineProblem(std::string_view line, bool gpt) {
  std::vector<std::string_view> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = line.find(", ", from);
    // A name may hold ", ": it is the last field and taken whole.
    if (comma == std::string_view::npos || StartsWith(line.substr(from), "name=")) {
      fields.push_back(line.substr(from));
      break;
    }
    fields.push_back(line.substr(from, comma - from));
    from = comma + 2;
  }
  // Three required fields, plus at most bootable, uuid, attrs and name.
  if (fields.size() < 3 || fields.size() > 7) return "not a partition line";
  std::uint64_t start = 0, size = 0;
  if (!StartsWith(fields[0], "start=") || !ParseU64(fields[0].substr(6), start))
    return "a partition line without a start";
  if (!StartsWith(fields[1], "size=") || !ParseU64(fields[1].substr(5), size))
    return "a partition line without a size";
  if (size == 0) return "a partition of size 0";
  if (!StartsWith(fields[2], "type=")) return "a partition line without a type";
  const std::string_view type = fields[2].substr(5);
  if (gpt ? !IsGuid(type) : !IsMbrType(type)) return "a partition type that does not fit the label";
  for (std::size_t i = 3; i < fields.size(); ++i) {
    const std::string_view f = fields[i];
    if (f == "bootable") {
      if (gpt) return "a boot flag on a gpt label";
    } else if (StartsWith(f, "uuid=")) {
      if (!gpt || !IsGuid(f.substr(5))) return "a partition uuid that is not a GUID on gpt";
    } else if (StartsWith(f, "attrs=")) {
      const std::string_view v = f.substr(6);
      if (!gpt || v.size() < 2 || v.front() != '"' || v.back() != '"') return "bad attrs";
      for (char c : v.substr(1, v.size() - 2))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == ':' || c == ','))
          return "bad attrs";
    } else if (StartsWith(f, "name=")) {
      if (!gpt) return "a name on a dos label";
      if (!IsQuotedName(f.substr(5))) return "a partition name that is not one quoted word";
    } else {
      return "an unknown partition field";
    }
  }
  return {};
}

bool IsShellSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-.,:/@%+").find(static_cast<char>(c)) != std::string_view::npos;
}

// One word the shell takes literally: safe characters alone, or runs in
// single quotes (which hold no quote and no control character) joined by
// the escaped quote \'.
bool IsShellWord(std::string_view v) {
  if (v.empty()) return false;
  // A word that starts unquoted must stay so: abc'd' fails because the quote is not among the
  // plain characters.
  if (v.front() != '\'') {
    for (unsigned char c : v)
      if (!IsShellSafe(c)) return false;
    return true;
  }
  std::size_t i = 0;
  // 'it'\''s' passes as the run 'it', the escaped quote and the run 's', with i going 0, 4, 6, 9.
  while (i < v.size()) {
    if (v[i] == '\'') {
      const std::size_t close = v.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      for (unsigned char c : v.substr(i + 1, close - i - 1))
        if (c < 0x20 || c == 0x7F) return false;
      i = close + 1;
    } else if (v.substr(i, 2) == "\\'") {
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

bool IsExportKey(std::string_view key) {
  if (key.empty() || key[0] < 'A' || key[0] > 'Z') return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::string JsonDocumentProblem(std::string_view text) {
  if (text.empty() || text.back() != '\n') return "the document does not end in a newline";
  const std::string_view body = text.substr(0, text.size() - 1);
  // The parser would take an inner newline as white space, so it has to be refused here.
  if (body.find('\n') != std::string_view::npos) return "the document spans more than one line";
  return JsonParser(body).Parse();
}

std::string SfdiskScriptProblem(std::string_view text) {
  std::vector<std::string_view> lines;
  if (!SplitLines(text, lines)) return "the script does not end in a newline";
  int labels = 0;
  // What earlier lines have fixed: gpt is the label's kind, partitions bars any later header, and
  // headers tells a script with no label from one of comments alone.
  bool gpt = false, partitions = false, headers = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (line.empty() || line[0] == '#') continue;
    // "disk.img3 : start=...": a plain word naming the partition's number.
    std::string_view body = line;
    if (const std::size_t named = line.find(" : start="); named != std::string_view::npos) {
      const std::string_view word = line.substr(0, named);
      if (word.empty() || word.back() < '0' || word.back() > '9')
        return AtLine(n + 1, "a partition name without a number");
      for (char c : word)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
          return AtLine(n + 1, "a partition name that is not a plain word");
      // Skips " : ", so that a named line continues as the same "start=..." text as an unnamed
      // one.
      body = line.substr(named + 3);
    }
    if (StartsWith(body, "start=")) {
      // The label has to come first, because it decides how the partition's type is judged.
      if (labels == 0) return AtLine(n + 1, "a partition before the label");
      const std::string problem = PartitionLineProblem(body, gpt);
      if (!problem.empty()) return AtLine(n + 1, problem);
      partitions = true;
      continue;
    }
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return AtLine(n + 1, "neither comment, header nor partition");
    if (partitions) return AtLine(n + 1, "a header line after a partition");
    headers = true;
    const std::string_view key = line.substr(0, colon), value = line.substr(colon + 2);
    std::uint64_t number = 0;
    if (key == "label") {
      if (value != "dos" && value != "gpt") return AtLine(n + 1, "an unknown label");
      if (++labels > 1) return AtLine(n + 1, "a second label");
      gpt = value == "gpt";
    } else if (key == "unit") {
      if (value != "sectors") return AtLine(n + 1, "a unit other than sectors");
    } else if (key == "label-id") {
      // "0x" and eight lower-case hex digits make the 10 characters, as in 0x1a2b3c4d.
      const bool dosId = value.size() == 10 && StartsWith(value, "0x") &&
                         value.substr(2).find_first_not_of("0123456789abcdef") == std::string_view::npos;
      if (!dosId && !IsGuid(value)) return AtLine(n + 1, "a label-id that is neither 0x%08x nor a GUID");
    } else if (key == "sector-size" || key == "first-lba" || key == "last-lba") {
      if (!ParseU64(value, number)) return AtLine(n + 1, "a header that is not a number");
    } else {
      return AtLine(n + 1, "an unknown header");
    }
  }
  // Comments alone: a plan with no table to write.
  if (labels == 0 && headers) return "no label line";
  return {};
}

std::string ExportProblem(std::string_view text) {
  std::vector<std::string_view> lines;
  if (!SplitLines(text, lines)) return "the export does not end in a newline";
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (line.empty()) {
      // An empty line must have a non-empty line before it and another line after it. The n == 0
      // test comes first, so lines[n - 1] is never read for the first line.
      if (n == 0 || n + 1 == lines.size() || lines[n - 1].empty())
        return AtLine(n + 1, "an empty line that separates no blocks");
      continue;
    }
    // The first '=' ends the key. A later one belongs to the value and must be inside quotes
    // there, since IsShellSafe does not accept it.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !IsExportKey(line.substr(0, eq)))
      return AtLine(n + 1, "not a KEY=value line");
    if (!IsShellWord(line.substr(eq + 1))) return AtLine(n + 1, "a value that is not one literal word");
  }
  return {};
}

std::string TerminalTextProblem(std::string_view text) {
  std::size_t line = 1;
  // NextCodePoint advances i, so the loop has no step of its own, and a failure must return at
  // once or i would stay where it is.
  for (std::size_t i = 0; i < text.size();) {
    const long code = NextCodePoint(text, i);
    if (code < 0) return AtLine(line, "malformed UTF-8");
    // Newline is the one control character allowed; a tab or carriage return is refused below.
    if (code == '\n') {
      ++line;
      continue;
    }
    if (code < 0x20 || code == 0x7F) return AtLine(line, "a C0 control character or DEL");
    // In UTF-8 these are two bytes, C2 80 to C2 9F, so they are tested as code points: the bytes
    // 80 to 9F also occur inside ordinary characters.
    if (code >= 0x80 && code <= 0x9F) return AtLine(line, "a C1 control character");
    if (IsBidiControl(code)) return AtLine(line, "a bidirectional control");
  }
  return {};
}

}  // namespace kv::test
