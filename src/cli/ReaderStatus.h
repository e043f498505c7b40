// What the main window shows for one reader, read as the window reads it (the ATR without connecting,
// the family from the ATR, then the three tries counters in one transaction), and the card object its
// information command would lend the report. No Qt.
#pragma once

#include "card/Recognize.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TCardWithPin;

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
    // Tries counters as read (0..255), -1 when not read or the query failed.
    int pinTries = -1;
    int pukTries = -1;
    int crTries = -1;
    // A recognised family whose counters could not be read: the result and text of the failing call.
    bool readFailed = false;
    std::uint32_t failure = 0;
    std::string failureText;
};

// Reads the reader as the main window does when it is selected. padWithBlanks: the "-s" switch.
TReaderStatus ReadReaderStatus(const std::string& reader, bool padWithBlanks);

// The window's three value labels and the challenge-response counter in the same words: the type label
// ("<носитель не подключен>", "<носитель не опознан>" or the type name), the PIN, the unblock code
// ("административный" when an administrator key is active), the administrator key.
std::string TypeText(const TReaderStatus& status);
std::string PinText(const TReaderStatus& status);
std::string UnblockText(const TReaderStatus& status);
std::string ResponseText(const TReaderStatus& status);

// The card object the window's information command lends the report: the family's, else a base card
// for a token of no readable family, none without a token. Unconnected, FRaiseOnError false.
std::unique_ptr<TCardWithPin> CardForReport(const TReaderStatus& status, bool padWithBlanks);
