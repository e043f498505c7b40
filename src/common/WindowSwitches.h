// The main window's switches ("-a", "/C", ...), read the same way by the window and by the terminal mode.
#pragma once

#include <string>
#include <vector>

// Whether the argument is the switch `letter` ('a' for "-a"): two characters, "-" or "/" and the letter,
// letter case ignored.
inline bool IsSwitchFor(const std::string& argument, char letter)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return argument.size() == 2 && (argument[0] == '-' || argument[0] == '/') && lower(argument[1]) == lower(letter);
}

// Whether one of `arguments` is the switch `letter`.
inline bool HasWindowSwitch(const std::vector<std::string>& arguments, char letter)
{
    for (const std::string& argument : arguments)
        if (IsSwitchFor(argument, letter))
            return true;
    return false;
}

// Whether the argument is one of the window's switches at all ("-?", "/A", ...).
inline bool IsWindowSwitch(const std::string& argument)
{
    for (const char letter : {'?', 'a', 's', 'c', '1'})
        if (IsSwitchFor(argument, letter))
            return true;
    return false;
}
