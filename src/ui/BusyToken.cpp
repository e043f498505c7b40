#include "ui/BusyToken.h"

#include "card/Pcsc.h"
#include "platform/Platform.h"

#include <QStringList>

namespace {

// A user with many token programs needs the first few to know where to look.
constexpr int kMaxNamed = 5;

} // namespace

QString SharingViolationNote(std::uint32_t pcscResult)
{
    if (pcscResult != pcsc::kESharingViolation)
        return {};
    const std::vector<platform::PcscClient> clients = platform::Provider().GetPcscClients();
    if (clients.empty())
        return {};
    QStringList named;
    for (const auto& client : clients) {
        if (named.size() == kMaxNamed)
            break;
        // No-break spaces: a wrapped message keeps each program on one line.
        named << QStringLiteral("%1\u00A0(PID\u00A0%2)").arg(QString::fromUtf8(client.name)).arg(client.pid);
    }
    QString line = clients.size() == 1 ? QStringLiteral("Службу смарт-карт сейчас использует: ")
                                       : QStringLiteral("Службу смарт-карт сейчас используют: ");
    line += named.join(QStringLiteral(", "));
    if (clients.size() > static_cast<std::size_t>(kMaxNamed))
        line += QStringLiteral(" и ещё %1").arg(clients.size() - kMaxNamed);
    return QStringLiteral("\r\n") + line;
}
