// The words of the main window's status display for a tries counter, without Qt: the window shows them,
// the terminal mode prints the same.
#pragma once

#include <string>

// "..." while being read (-2), "-" not read or failed (-1), "не активен" (0), "без ограничений" (255),
// "заблокирован" (no tries left), otherwise the tries left in words ("2 попытки осталось" when fewer
// than the maximum remain).
std::string TriesWording(int value);
