// The words of the main window's status display for a tries counter, without Qt: the window shows them,
// the terminal mode prints the same.
#pragma once

#include <string>

namespace platform {
class IPlatform;
}

// A counter's value while it is being read.
inline constexpr int kTriesReading = -2;

// "..." while being read (-2), "-" not read or failed (-1), "не активен" (0), "без ограничений" (255),
// "заблокирован" (no tries left), otherwise the tries left in words ("2 попытки осталось" when fewer
// than the maximum remain).
std::string TriesWording(int value);

// The type line for a reader without a token, and for a token of no known family.
inline constexpr const char* kNoTokenWording = "<носитель не подключен>";
inline constexpr const char* kUnrecognisedWording = "<носитель не опознан>";

// The unblock code's line: "административный" while the token is unblocked by the administrator's
// response (its counter above 0), otherwise the unblock code's tries in words.
std::string UnblockWording(int pukTries, int crTries);

// Who may hold a token that another program has taken: a line naming the programs of this user that are
// connected to the PC/SC service ("Службу смарт-карт сейчас использует: scdaemon (PID 6790)", name and PID
// joined by no-break spaces, at most five named); empty when none can be seen.
std::string PcscHoldersLine(platform::IPlatform& os);
