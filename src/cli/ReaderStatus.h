// What the main window shows for one reader (read by card/ReaderReading, as the window reads it) in the
// window's words, and the card object its information command would lend the report. No Qt.
#pragma once

#include "card/ReaderReading.h"

#include <memory>
#include <string>

class TCardWithPin;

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
