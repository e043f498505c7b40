#include "report/StatusText.h"

#include "platform/Platform.h"

#include <vector>

std::string TriesWording(int value)
{
    switch (value) {
    case kTriesReading: return "...";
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

std::string UnblockWording(int pukTries, int crTries)
{
    return crTries > 0 ? "административный" : TriesWording(pukTries);
}

namespace {

// "name (PID n), ..." of the first few, and how many more.
std::string NamedPrograms(const std::vector<platform::PcscClient>& clients)
{
    // A user with many token programs needs the first few to know where to look.
    constexpr std::size_t kMaxNamed = 5;
    std::string names;
    for (std::size_t i = 0; i < clients.size() && i < kMaxNamed; ++i) {
        if (i)
            names += ", ";
        // No-break spaces: a wrapped message keeps each program on one line.
        names += clients[i].name + "\u00A0(PID\u00A0" + std::to_string(clients[i].pid) + ")";
    }
    if (clients.size() > kMaxNamed)
        names += " и ещё " + std::to_string(clients.size() - kMaxNamed);
    return names;
}

} // namespace

std::string PcscHoldersLine(platform::IPlatform& os)
{
    std::vector<platform::PcscClient> seen, unseen;
    for (const platform::PcscClient& client : os.GetPcscClients())
        (client.unseen ? unseen : seen).push_back(client);
    std::string line;
    if (!seen.empty())
        line = (seen.size() == 1 ? "Службу смарт-карт сейчас использует: " : "Службу смарт-карт сейчас используют: ")
               + NamedPrograms(seen);
    // Programs that close their descriptors to others: which of them holds a connection cannot be seen, so
    // they are named as possibilities only.
    if (!unseen.empty())
        line += (line.empty() ? "Службу смарт-карт сейчас использует программа, скрывающая свои соединения; возможно: "
                              : "; также программа, скрывающая свои соединения; возможно: ")
                + NamedPrograms(unseen);
    return line;
}
