// What a reader holds, read the one way the main window, its worker and the terminal read it: the ATR
// without connecting, the family from the ATR, then the three tries counters in one transaction of the
// family's card object. A reading cut short (the token pulled or swapped, the service gone) never gives a
// mix of two states: it ends as the token's whole state, as what the reader holds by then, or as a
// failure without counters.
//
// Thread-agnostic: every call makes its own card objects, each with its own PC/SC context, and shares
// nothing, so a worker thread may run it. No exception leaves it. No Qt.
#pragma once

#include "card/Recognize.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

enum class TTokenState {
    Absent,       // no token in the reader (or no reader)
    Unrecognised, // a token whose ATR is not in the table (or too long to be read)
    Recognised,
};

struct TReaderStatus {
    std::string reader; // as PC/SC names it
    TTokenState token = TTokenState::Absent;
    std::vector<std::uint8_t> atr; // empty without a token, or when the ATR did not fit the reader buffer
    // The family recognised from the ATR, and the one whose object the window then creates: ctUnknown
    // once reading the counters failed, as the window forgets the family then.
    std::uint8_t recognisedType = ctUnknown;
    std::uint8_t cardType = ctUnknown;
    std::string typeName; // display name of the recognised type (UTF-8)
    // Tries counters as read (0..255), -1 when not read or the token refused that query.
    int pinTries = -1;
    int pukTries = -1;
    int crTries = -1;
    // A recognised family whose counters could not be read: the result and text of the failing call.
    bool readFailed = false;
    std::uint32_t failure = 0;
    std::string failureText;
    // The caller cancelled once the transaction was granted: no command was sent, nothing was read.
    bool cancelled = false;
};

// Whether the counters could not be read because another program held the token.
bool HeldByAnotherProgram(const TReaderStatus& status);

// Presence, ATR and family only, from one status query that never waits.
TReaderStatus ProbeReader(const std::string& reader);

// The whole reading. A token present whose ATR does not fit the buffer is believed once the reader has
// stood a second unchanged: pcscd shows a token pulled as it powered it up so until it looks again.
// padWithBlanks: the "-s" switch. cancel (may be null) is looked at once the
// transaction is granted, before the first command: when set, the transaction is ended and the token
// disconnected without any command, and the result says cancelled.
TReaderStatus ReadReaderStatus(const std::string& reader, bool padWithBlanks,
                               const std::atomic<bool>* cancel = nullptr);
