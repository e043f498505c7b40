/*
 * Builds its note for a sharing violation alone; the leading line break lets the result be
 * appended unconditionally.
 */
#include "ui/BusyToken.h"

#include "card/Pcsc.h"
#include "platform/Platform.h"
#include "report/StatusText.h"

QString SharingViolationNote(std::uint32_t pcscResult)
{
    if (pcscResult != pcsc::kESharingViolation)
        return {};
    const std::string line = PcscHoldersLine(platform::Provider());
    return line.empty() ? QString() : QStringLiteral("\r\n") + QString::fromStdString(line);
}
