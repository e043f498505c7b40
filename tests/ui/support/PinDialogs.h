// Helpers of the access-code dialog tests: a scripted Ctrl key, a catcher for the modal message boxes,
// a runner that acts inside a dialog's modal loop, and a bridge that turns the PC/SC fake's failures
// into failures of the running QtTest case. Codes are never printed: field checks report lengths only.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "ui/KeyboardState.h"

// Ctrl as the test scripts it: each read takes the next answer; the last one repeats.
class TScriptedKeyboard : public IKeyboardState {
public:
    TScriptedKeyboard() { FPrevious = SetKeyboardState(this); }
    ~TScriptedKeyboard() override { SetKeyboardState(FPrevious); }
    TScriptedKeyboard(const TScriptedKeyboard&) = delete;
    TScriptedKeyboard& operator=(const TScriptedKeyboard&) = delete;

    void SetCtrl(std::deque<bool> answers)
    {
        FCtrl = std::move(answers);
        FReads = 0;
    }
    int CtrlReads() const { return FReads; }

    bool CtrlDown() const override
    {
        ++FReads;
        if (FCtrl.empty())
            return false;
        const bool down = FCtrl.front();
        if (FCtrl.size() > 1)
            FCtrl.pop_front();
        return down;
    }
    bool ShiftDown() const override { return false; }

private:
    IKeyboardState* FPrevious = nullptr;
    mutable std::deque<bool> FCtrl;
    mutable int FReads = 0;
};

struct TShownMessage {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Answers every modal message box as it appears: records title, text, icon and buttons, then presses OK
// (with the mouse, or with the Enter key when `byKeyboard`).
class TMessageCatcher : public QObject {
public:
    explicit TMessageCatcher(bool byKeyboard = false) : FByKeyboard(byKeyboard)
    {
        connect(&FTimer, &QTimer::timeout, this, &TMessageCatcher::Poll);
        FTimer.start(5);
    }
    QList<TShownMessage> messages;

    void Poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        messages.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
        if (FByKeyboard)
            QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return);
        else if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->reject();
    }

private:
    bool FByKeyboard;
    QTimer FTimer;
};

// Runs `inside` once the dialog's modal loop runs; whatever it leaves open is closed afterwards, and a
// dialog still open after a generous limit is closed too (the test then fails on its checks, not hangs).
inline void WhenShown(QDialog& dialog, std::function<void()> inside)
{
    QPointer<QDialog> guarded(&dialog);
    QTimer::singleShot(0, &dialog, [guarded, inside = std::move(inside)] {
        inside();
        if (guarded && guarded->isVisible())
            guarded->reject();
    });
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

// Collects the failures the PC/SC fake reports through GoogleTest outside any gtest run.
class TFakeFailureBridge : public ::testing::EmptyTestEventListener {
public:
    static TFakeFailureBridge& Install()
    {
        static TFakeFailureBridge* bridge = [] {
            auto* b = new TFakeFailureBridge;
            ::testing::UnitTest::GetInstance()->listeners().Append(b); // owned by gtest
            return b;
        }();
        return *bridge;
    }
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.failed())
            FFailures.append(QString::fromUtf8(result.summary()));
    }
    // The failures since the last call (the fake shows code-carrying commands by header and length only).
    QStringList Take() { return std::exchange(FFailures, {}); }

private:
    QStringList FFailures;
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

// Field contents compared without ever printing them.
#define VERIFY_CODE_FIELD(actual, expected, what)                                                                      \
    QVERIFY2((actual) == (expected), qPrintable(QStringLiteral("%1: length %2, expected length %3 (or other content)") \
                                                    .arg(QString::fromUtf8(what))                                      \
                                                    .arg((actual).size())                                              \
                                                    .arg((expected).size())))
