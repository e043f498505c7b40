#include "report/StatusText.h"

std::string TriesWording(int value)
{
    switch (value) {
    case -2: return "...";
    case -1: return "-";
    case 0: return "не активен";
    case 255: return "без ограничений";
    default: break;
    }
    const int n = value & 0x0F;
    const int m = (value & 0xF0) / 16;
    if (n == 0)
        return "заблокирован";
    std::string text = std::to_string(n);
    if (n == 1)
        text += " попытка";
    else if (n <= 4)
        text += " попытки";
    else
        text += " попыток";
    if (n != m)
        text += n == 1 ? " осталась" : " осталось";
    return text;
}
