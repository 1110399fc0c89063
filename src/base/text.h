// Text helpers with Go's exact conventions, shared by error formatting, the
// logger and the JSON writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelmar {

// One decoded UTF-8 sequence: the code point (U+FFFD for an invalid
// sequence) and the bytes it took (1 for an invalid byte).
struct DecodedRune {
  char32_t rune;
  size_t width;
  bool valid;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// Whether `r` counts as printable: letters, marks, numbers, punctuation,
// symbols and the ASCII space; other spaces, controls, format characters,
// surrogates, private-use code points and noncharacters do not.
bool IsPrint(char32_t r);

// `s` in double quotes with Go's strconv.Quote escapes: \" \\ \a \b \f \n
// \r \t \v, \xNN for other control bytes and invalid UTF-8 bytes, \uNNNN or
// \UNNNNNNNN for other unprintable code points; printable text as UTF-8.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// White space as Unicode defines it (ASCII space and controls, NEL, no-break,
// ogham, the U+2000 spaces, line and paragraph separators, narrow no-break,
// medium mathematical and ideographic space).
bool IsSpace(char32_t r);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// ASCII-only case folding, for names that are compared without regard to case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace zelmar
