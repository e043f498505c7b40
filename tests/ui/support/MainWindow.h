// The main window as its user meets it: controls by object name, the status display as its texts.
#pragma once

#include "ui/CardWorker.h"
#include "ui/MainPt.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QTest>

#include <optional>

// The window's child of that name; a missing one is a fault of the window, so it ends the test program.
template <typename T>
T& Named(const QObject& window, const QString& name)
{
    T* child = window.findChild<T*>(name);
    if (child == nullptr)
        qFatal("the window has no %s named %s", T::staticMetaObject.className(), qPrintable(name));
    return *child;
}

// Presses the button or chooses the menu item of that name, as the user does.
inline void Activate(TForm1& form, const QString& name)
{
    QObject& control = Named<QObject>(form, name);
    if (auto* button = qobject_cast<QAbstractButton*>(&control))
        button->click();
    else if (auto* action = qobject_cast<QAction*>(&control))
        action->trigger();
    else
        qFatal("%s is neither a button nor a menu item", qPrintable(name));
}

// Waits (the windows going on) until the display's reading of the token has ended and no card work of
// the program runs any more, at most 5 s. False when it had not by then.
inline bool SettleReading(const TForm1& form)
{
    return QTest::qWaitFor([&] { return !form.ReadInFlight() && TCardWorker::RunningJobs() == 0; }, 5000);
}

// The main window of a test: before it goes, its card work ends (the test's PC/SC fake goes right after).
class TSettledForm : public TForm1 {
public:
    using TForm1::TForm1;
    ~TSettledForm() override { static_cast<void>(SettleReading(*this)); }
};

struct TStatusTexts {
    QString type, pin, puk;
};

// What the display shows now.
inline TStatusTexts StatusTexts(const TForm1& form)
{
    return {Named<QLabel>(form, "LbType").text(), Named<QLabel>(form, "LbPin").text(),
            Named<QLabel>(form, "LbPuk").text()};
}

// What the display shows once its reading has ended.
inline TStatusTexts StatusShown(const TForm1& form)
{
    static_cast<void>(SettleReading(form));
    return StatusTexts(form);
}

// The display's texts for an observer that samples them from a timer, without waiting: none while its
// reading or other card work runs, for at most 5 s (then what it shows). A wait inside the sample would run
// the program's events there: a dialog opened meanwhile would run inside the sample, and the sampling
// timer, still in its slot, would not fire again until that dialog closed.
class TStatusSampler {
public:
    std::optional<TStatusTexts> Sample(const TForm1& form)
    {
        if (!form.ReadInFlight() && TCardWorker::RunningJobs() == 0) {
            FBusy.invalidate();
            return StatusTexts(form);
        }
        if (!FBusy.isValid())
            FBusy.start();
        if (FBusy.elapsed() < 5000)
            return std::nullopt;
        return StatusTexts(form);
    }

private:
    QElapsedTimer FBusy;
};

// 1: the five card-action controls are enabled, 0: all disabled, -1: they disagree.
inline int ActionsEnabled(const TForm1& form)
{
    static_cast<void>(SettleReading(form));
    const bool states[] = {
        Named<QPushButton>(form, "BtChangePin").isEnabled(), Named<QPushButton>(form, "BtUnblock").isEnabled(),
        Named<QAction>(form, "ChangePIN1").isEnabled(), Named<QAction>(form, "UnblockPIN1").isEnabled(),
        Named<QAction>(form, "ChangePuk1").isEnabled()};
    for (bool on : states)
        if (on != states[0])
            return -1;
    return states[0] ? 1 : 0;
}

// Shows the window and delivers the refresh it posts itself when first shown (until then the display
// may show a reader without its token) and waits for its reading: afterwards it shows the selected reader
// as read. False when it still shows the initial state.
inline bool ShowAndSettle(TForm1& form)
{
    form.show();
    QCoreApplication::sendPostedEvents(&form);
    static_cast<void>(SettleReading(form));
    return Named<QLabel>(form, "LbType").text() != QLatin1String("-");
}
