// What a status word means to this utility. One table serves the exchange (success, the secure-messaging
// restart), the card layer's error texts, the families' recovery and export loops, and the result
// messages of the code dialogs. The raw word stays in FLastSW; callers classify it where they decide.
#pragma once

#include <cstdint>

// Left in FLastSW when a card answered 90xx without the data bytes the command needs (a tries counter, an
// information record): no usable answer, never read as one.
constexpr std::uint16_t kSwMissingData = 0x1112;

enum class TSwKind : std::uint8_t {
    NoAnswer,           // 0000..12FF: no word from a card (SW_NONE and the secure-messaging markers)
    Success,            // 90xx: SW1 90, any SW2
    WrongCode,          // 63C0..63CE: a wrong code or response; the low four bits are the tries left
    WrongCodeUncounted, // 63CF: a wrong code, no count shown to the user (the layer's English text says 15)
    Blocked,            // 6983: the code is blocked
    SmObjectsMissing,   // 6987: secure-messaging data objects missing
    SmObjectsWrong,     // 6988: secure-messaging data objects wrong; a TX-742 that lost its session state
    RecordNotFound,     // 6A83: no such record; the end of the TX-742 key slots
    DataNotFound,       // 6A88: referenced data not found; an empty key slot
    Other,              // any other word, and any value beyond 16 bits
};

TSwKind ClassifyStatusWord(std::uint32_t sw);

// Both wrong-code kinds: the card rejected a code or a response.
bool IsWrongCodeKind(TSwKind kind);
// True for 63C0..63CF: the card rejected a wrong code or response.
bool IsWrongCodeStatus(std::uint32_t sw);

// The tries left that a wrong-code word carries: its low four bits.
int TriesLeftOf(std::uint32_t sw);
