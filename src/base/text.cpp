/*
 * Decodes, encodes, classifies, quotes and trims UTF-8 text without locale or tables from the C
 * library. DecodeRune is the base: quoting, validation and trimming walk a string by the width it
 * reports. A bad sequence is reported as one invalid byte, so a walk over non-empty text moves
 * forward and can resume at the next byte.
 */
#include "base/text.h"

namespace zelmar {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  char32_t r = 0;
  char32_t min = 0;
  // C0 and C1 could start only overlong forms of ASCII, and F5 and above would exceed U+10FFFF, so
  // neither group is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A sequence cut off by the end of the input gives up just its first byte; the bytes after it
  // are decoded on their own.
  if (s.size() < need + 1) return {0xFFFD, 1, false};
  for (size_t i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: for C3 A9, r starts as 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms that the lead byte lets through: E0 80 80 decodes to 0,
  // below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, need + 1, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the lowest bit and the plane, so 0x1FFFE and 0x1FFFF both reduce to 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // U+xxFFFE and U+xxFFFF
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags and variation selectors supplement
  if (r >= 0xF0000) return false;                  // private use planes
  return r <= 0x10FFFF;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // The flag is tested, not the rune, because a U+FFFD properly encoded in the text is valid and
    // is copied as it stands.
    if (!d.valid) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, d.width);
    s.remove_prefix(d.width);
    char32_t r = d.rune;
    // Both characters are printable, so they must be caught before the IsPrint test copies them
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out.append(bytes);
      continue;
    }
    // Each continue here resumes the outer while loop; what has no short escape falls out to the
    // numeric forms below.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += kHex[(r >> 4) & 15];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    }
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Bytes outside A to Z are left alone, so non-ASCII letters must match byte for byte.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into the caller's buffer, so it lives no longer than that buffer. Invalid
// bytes are not space and stop the trimming on either side.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (!r.valid || !IsSpace(r.rune)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Find the start of the last sequence: at most four bytes back.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune r = DecodeRune(s.substr(start));
    // The sequence must reach exactly to the end. For a space followed by a stray 0x80, the step
    // back lands on the space, whose width 1 is not 2, so nothing is removed.
    if (!r.valid || r.width != s.size() - start || !IsSpace(r.rune)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

}  // namespace zelmar
