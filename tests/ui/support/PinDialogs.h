// Helpers of the access-code dialog tests: a runner that acts inside a dialog's modal loop, a counter of
// showings, typing of any character, and a field check. Codes are never printed: field checks report
// lengths only.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <functional>

// Runs `inside` once the dialog's modal loop runs and the dialog is ready for input (its OK button, when
// it has one, enabled: not while its card work runs); whatever it leaves open is closed afterwards, and a
// dialog still open after a generous limit is closed too (the test then fails on its checks, not hangs).
inline void WhenShown(QDialog& dialog, std::function<void()> inside)
{
    QPointer<QDialog> guarded(&dialog);
    auto* poll = new QTimer(&dialog);
    poll->setInterval(2);
    QObject::connect(poll, &QTimer::timeout, &dialog, [guarded, poll, inside = std::move(inside)] {
        if (!guarded || !guarded->isVisible() || QApplication::activeModalWidget() != guarded)
            return;
        const auto* ok = guarded->findChild<QWidget*>(QStringLiteral("OKBtn"));
        if (ok && !ok->isEnabled())
            return;
        poll->stop();
        poll->deleteLater();
        inside();
        if (guarded && guarded->isVisible())
            guarded->reject();
    });
    poll->start();
    QTimer::singleShot(30000, &dialog, [guarded] {
        if (guarded && guarded->isVisible())
            guarded->reject();
    });
}

// Counts how often a widget was shown.
class TShowCounter : public QObject {
public:
    explicit TShowCounter(QWidget& widget) { widget.installEventFilter(this); }
    int shown = 0;
    bool eventFilter(QObject* /*watched*/, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            ++shown;
        return false;
    }
};

// Types text as key presses, Cyrillic and characters outside the BMP included (QTest::keyClicks takes
// Latin-1 only).
inline void TypeText(QWidget* widget, const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        QString one(text.at(i));
        if (text.at(i).isHighSurrogate() && i + 1 < text.size())
            one += text.at(++i);
        if (one.size() == 1 && one.at(0).unicode() < 0x80)
            QTest::keyClick(widget, one.at(0).toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, one, Qt::NoModifier);
    }
}

// A code field's text as a copy of its own: a dialog overwrites the buffer the field shares with text()
// when it empties the field.
inline QString HeldText(const QWidget& dialog, const char* field)
{
    const QString shared = dialog.findChild<QLineEdit*>(QLatin1String(field))->text();
    return QString(shared.constData(), shared.size());
}

// Field contents compared without ever printing them.
#define VERIFY_CODE_FIELD(actual, expected, what)                                                                      \
    QVERIFY2((actual) == (expected), qPrintable(QStringLiteral("%1: length %2, expected length %3 (or other content)") \
                                                    .arg(QString::fromUtf8(what))                                      \
                                                    .arg((actual).size())                                              \
                                                    .arg((expected).size())))
