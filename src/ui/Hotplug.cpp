#include "ui/Hotplug.h"

#include <QCoreApplication>

TReaderEvent::TReaderEvent(QString reader, bool present, bool swapped)
    : QEvent(THotplugWatcher::ReaderEventType()), FReader(std::move(reader)), FPresent(present), FSwapped(swapped)
{
}

QEvent::Type THotplugWatcher::EventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QEvent::Type THotplugWatcher::ReaderEventType()
{
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

THotplugWatcher::THotplugWatcher(QObject* target, pcsc::IPcsc& pcsc) : FPoster(target), FWatcher(FPoster, pcsc) {}

void THotplugWatcher::WatchReader(const std::string& reader, bool present)
{
    {
        std::lock_guard lock(FMutex);
        if (reader == FReader)
            return;
        FReader = reader;
    }
    std::vector<TReaderWatcher::TFollowed> followed;
    if (!reader.empty())
        followed.push_back({reader, present});
    FWatcher.Follow(std::move(followed));
}

void THotplugWatcher::TPoster::ReadersChanged()
{
    auto* e = new QEvent(EventType());
    MarkHandedOver(e);
    QCoreApplication::postEvent(FTarget, e);
}

void THotplugWatcher::TPoster::TokenSeen(const TTokenSeen& seen)
{
    auto* e = new TReaderEvent(QString::fromStdString(seen.reader), seen.present, seen.swapped);
    MarkHandedOver(e);
    QCoreApplication::postEvent(FTarget, e);
}
