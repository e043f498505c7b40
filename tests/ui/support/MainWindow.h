// The main window as its user meets it: controls by object name, the status display as its texts.
#pragma once

#include "ui/MainPt.h"

#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QObject>
#include <QPushButton>
#include <QTest>

// The window's child of that name; a missing one is a fault of the window, so it ends the test program.
template <typename T>
T& Named(const QObject& window, const char* name)
{
    T* child = window.findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr)
        qFatal("the window has no %s named %s", T::staticMetaObject.className(), name);
    return *child;
}

struct TStatusTexts {
    QString type, pin, puk;
};

inline TStatusTexts StatusShown(const TForm1& form)
{
    return {Named<QLabel>(form, "LbType").text(), Named<QLabel>(form, "LbPin").text(),
            Named<QLabel>(form, "LbPuk").text()};
}

// 1: the five card-action controls are enabled, 0: all disabled, -1: they disagree.
inline int ActionsEnabled(const TForm1& form)
{
    const bool states[] = {Named<QPushButton>(form, "BtChangePin").isEnabled(),
                           Named<QPushButton>(form, "BtUnblock").isEnabled(),
                           Named<QAction>(form, "ChangePIN1").isEnabled(), Named<QAction>(form, "UnblockPIN1").isEnabled(),
                           Named<QAction>(form, "ChangePuk1").isEnabled()};
    for (bool on : states)
        if (on != states[0])
            return -1;
    return states[0] ? 1 : 0;
}

// Shows the window and lets the refresh it posts itself run: from then on the type label never shows
// the initial "-" again. False when it did not come.
inline bool ShowAndSettle(TForm1& form)
{
    form.show();
    QCoreApplication::processEvents();
    return QTest::qWaitFor([&] { return Named<QLabel>(form, "LbType").text() != QLatin1String("-"); });
}
