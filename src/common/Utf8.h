// UTF-8 as the program checks it wherever text crosses a boundary: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut short. And the one judgement of what in a text may not reach a
// person as it stands (the terminal, the JSON output, the trace, the messages all ask it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence that starts at s[i]; 0 when none does.
inline std::size_t Utf8SequenceLength(std::string_view s, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte: no overlongs, no surrogates
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > s.size() || byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    return length;
}

// Decodes the well-formed sequence at s[i] into cp and moves i past it; false (i unchanged) when none
// starts there.
inline bool DecodeUtf8(std::string_view s, std::size_t& i, char32_t& cp)
{
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0)
        return false;
    constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    cp = static_cast<unsigned char>(s[i]) & kLeadBits[n];
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return true;
}

// Appends the code point (at most U+10FFFF) as UTF-8.
inline void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// What a piece of text is to the person who reads it.
enum class TTextPiece {
    Plain,      // shown as it stands
    BadByte,    // one byte of no well-formed sequence
    Control,    // C0, DEL or C1: a terminal acts upon it
    Reordering, // a bidirectional control or the line or paragraph separator: it reorders or breaks the line
};

// The piece that starts at s[i]: its kind, its length in bytes (1 for a bad byte) and its code point (the
// byte's value for a bad byte).
inline TTextPiece NextTextPiece(std::string_view s, std::size_t i, std::size_t& length, char32_t& cp)
{
    std::size_t end = i;
    if (!DecodeUtf8(s, end, cp)) {
        length = 1;
        cp = static_cast<unsigned char>(s[i]);
        return TTextPiece::BadByte;
    }
    length = end - i;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
        return TTextPiece::Control;
    // The marks, embeddings, overrides and isolates of bidirectional text, and the two Unicode line breaks.
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)
        || cp == 0x2028 || cp == 0x2029)
        return TTextPiece::Reordering;
    return TTextPiece::Plain;
}

// Text as people are shown it: every piece that is not plain becomes U+FFFD. keepTab: a tab stays a tab.
inline std::string TextForPeople(std::string_view text, bool keepTab = false)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        char32_t cp = 0;
        const TTextPiece piece = NextTextPiece(text, i, length, cp);
        if (piece == TTextPiece::Plain || (keepTab && cp == '\t' && piece == TTextPiece::Control))
            out.append(text, i, length);
        else
            out += "\xEF\xBF\xBD"; // U+FFFD
        i += length;
    }
    return out;
}

// Text for a quoted string of a format people read (JSON, the trace): the quote and the backslash get a
// backslash before them, and every piece that is not plain is written as escape(piece, cp, length) gives
// it. The quotes around it are the caller's.
template <class TEscape>
std::string EscapedText(std::string_view text, TEscape&& escape)
{
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        char32_t cp = 0;
        const TTextPiece piece = NextTextPiece(text, i, length, cp);
        if (piece != TTextPiece::Plain) {
            out += escape(piece, cp, length);
        } else {
            if (cp == '"' || cp == '\\')
                out += '\\';
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}
