// Code page 1251 at the edges where text leaves the program as bytes: access codes sent to a token,
// text entries of the support archive, and bytes a token hands back (labels, version text).
// Inside the program every text is UTF-8.
#pragma once

#include <string>
#include <string_view>

// UTF-8 -> code page 1251. A character the code page lacks, or a malformed UTF-8 sequence, becomes '?'
// and makes *ok false (ok may be null). Callers that send the result to a token check CanEncodeCp1251 first.
std::string Utf8ToCp1251(std::string_view utf8, bool* ok = nullptr);
// Code page 1251 -> UTF-8; every byte has a character (0x98, unassigned, maps to U+0098 so that the
// conversion round-trips).
std::string Cp1251ToUtf8(std::string_view bytes);
// The character of one code page 1251 byte. The one byte without a character, 98, gives `unassigned`:
// U+0098 by default, as above; a reader of documents may rather show U+FFFD.
char16_t Cp1251ToUnicode(unsigned char byte, char16_t unassigned = 0x0098);
// True when every character of the UTF-8 text exists in code page 1251 (and the text is valid UTF-8).
bool CanEncodeCp1251(std::string_view utf8);
