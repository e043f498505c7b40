// Driver of the access-code dialogs for the end-to-end tests: opens one dialog on a token in a virtual
// reader (through the real pcsc-lite) and plays the user. Codes come from standard input, one per line,
// never from the command line, and are never printed. Output, one line each:
//     challenge: <the challenge field>          (cr-unblock, before it reads the response)
//     check numbers: <LbKsC> <LbKsR>              (cr-unblock, once the response is typed)
//     message <icon>: <text, line breaks as \n>
//     closed | open                              (the dialog's state after the last press)
//
//     integ_dialogs <case> [--family tx742|keybox|<card-type code>] [--reader "Virtual PCD 00 00"] [--keyboard]
//                  [--trace FILE]
// Cases: pin-change, puk-change, unblock (three codes: existing, new, confirmation), cr-unblock (the
// response, then the new PIN and its confirmation). --keyboard: key events only (Tab, typing, Enter).
//     integ_dialogs screenshots <folder>         (the four dialogs as PNG; run on a real display)
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "card/Cp1251.h"
#include "card/Recognize.h"
#include "card/SupportedCard.h"
#include "cli/CommandLine.h"
#include "support/DriverOutput.h"
#include "support/ModalCatcher.h"
#include "support/PinDialogs.h"
#include "ui/AppWindows.h"
#include "ui/Hexedit.h"
#include "ui/PinChange.h"
#include "ui/PinUnblock.h"
#include "ui/PinUnblockCR.h"
#include "ui/PukChange.h"
#include "ui/TarvikStyle.h"

namespace {

QString ReadLine()
{
    std::string line;
    std::getline(std::cin, line);
    QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    WipeBytes(line);
    return text;
}

void PrintMessages(const TModalCatcher& boxes)
{
    for (const TCaughtModal& m : boxes.Caught())
        Print(QStringLiteral("message ") + BoxLine(m.icon, m.text));
}

// Where a key goes: the focused widget of the application (of the dialog while the window is not active).
QWidget* Focused(QDialog& dlg)
{
    if (QWidget* w = QApplication::focusWidget())
        return w;
    return dlg.focusWidget() ? dlg.focusWidget() : &dlg;
}

// Fills the fields in tab order, either by giving each its text or with the keyboard alone.
void Fill(QDialog& dlg, const QStringList& fieldNames, const QStringList& values, bool keyboard)
{
    for (int i = 0; i < fieldNames.size(); ++i) {
        auto* field = dlg.findChild<QLineEdit*>(fieldNames[i]);
        if (keyboard) {
            if (i > 0)
                QTest::keyClick(Focused(dlg), Qt::Key_Tab);
            TypeText(Focused(dlg), values[i]);
        } else {
            TypeText(field, values[i]);
        }
    }
}

void Press(QDialog& dlg, bool keyboard)
{
    if (keyboard)
        QTest::keyClick(Focused(dlg), Qt::Key_Return);
    else
        dlg.findChild<QPushButton*>("OKBtn")->click();
}

std::unique_ptr<TCardWithPin> MakeCard(const QString& family, const QString& reader)
{
    bool number = false; // a card-type code picks any family
    const int type = family.toInt(&number);
    std::uint8_t cardType = family == QLatin1String("keybox") ? ctKeyboxV2 : ct742;
    if (number)
        cardType = static_cast<std::uint8_t>(type);
    return CreateCardForType(cardType, reader.toStdString(), false);
}

int RunCodeDialog(const QString& which, const std::shared_ptr<TCardWithPin>& card, bool keyboard)
{
    std::unique_ptr<TCodeDialog> dlg;
    if (which == QLatin1String("pin-change"))
        dlg = std::make_unique<TPinChangeDlg>();
    else if (which == QLatin1String("puk-change"))
        dlg = std::make_unique<TPukChangeDlg>();
    else
        dlg = std::make_unique<TPinUnblockDlg>();
    const QStringList values{ReadLine(), ReadLine(), ReadLine()};
    TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
    boxes.SetAnswerByKeyboard(keyboard);
    bool open = false;
    WhenShown(*dlg, [&] {
        Fill(*dlg, {"EdOldPin", "EdNewPin1", "EdNewPin2"}, values, keyboard);
        Press(*dlg, keyboard);
        open = dlg->isVisible();
    });
    dlg->Execute(card);
    PrintMessages(boxes);
    Print(open ? QStringLiteral("open") : QStringLiteral("closed"));
    return 0;
}

int RunChallengeResponse(const std::shared_ptr<TCardWithPin>& card, bool keyboard)
{
    TPinUnblockCrDlg dlg;
    TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
    boxes.SetAnswerByKeyboard(keyboard);
    bool open = false;
    bool shown = false;
    WhenShown(dlg, [&] {
        shown = true;
        Print(QStringLiteral("challenge: ") + dlg.findChild<QLineEdit*>("EdChallenge")->text());
        const QStringList values{ReadLine(), ReadLine(), ReadLine()};
        Fill(dlg, {"EdResp", "EdNewPin1", "EdNewPin2"}, values, keyboard);
        Print(QStringLiteral("check numbers: %1 %2")
                  .arg(dlg.findChild<QLabel*>("LbKsC")->text(), dlg.findChild<QLabel*>("LbKsR")->text()));
        Press(dlg, keyboard);
        open = dlg.isVisible();
    });
    dlg.Execute(card, true);
    PrintMessages(boxes);
    Print(shown && open ? QStringLiteral("open") : QStringLiteral("closed"));
    return 0;
}

// The four dialogs as a user first meets them, with a few characters typed.
int Screenshots(const QString& folder, const QString& suffix)
{
    QDir().mkpath(folder);
    TPinChangeDlg pin;
    TPukChangeDlg puk;
    TPinUnblockDlg unblock;
    TPinUnblockCrDlg cr;
    const std::uint8_t challenge[8] = {0x3A, 0x91, 0x0C, 0x5E, 0xD2, 0x47, 0xB8, 0x16};
    cr.findChild<THexEdit*>("EdChallenge")->SetBytes(challenge, 8);
    const QList<std::pair<QDialog*, const char*>> dialogs = {
        {&pin, "pinchange"}, {&puk, "pukchange"}, {&unblock, "pinunblock"}, {&cr, "pinunblockcr"}};
    int failures = 0;
    for (const auto& [dlg, name] : dialogs) {
        dlg->show();
        if (!QTest::qWaitForWindowExposed(dlg))
            ++failures;
        if (auto* first = dlg->findChild<QLineEdit*>(dlg == &cr ? "EdResp" : "EdOldPin")) {
            first->setFocus();
            TypeText(first, dlg == &cr ? QStringLiteral("4F 0A") : QStringLiteral("1234"));
        }
        QTest::qWait(100);
        const QString path = QStringLiteral("%1/%2%3.png").arg(folder, QLatin1String(name), suffix);
        if (!dlg->grab().save(path))
            ++failures;
        Print(path);
        dlg->hide();
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // The driver's own options first: the program refuses any --option it does not know.
    QString family = QStringLiteral("tx742");
    bool keyboard = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--family") == 0 && i + 1 < argc)
            family = QString::fromLocal8Bit(argv[++i]);
        else if (std::strcmp(argv[i], "--keyboard") == 0)
            keyboard = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    TProgramStart start; // --trace FILE and TARVIK_TRACE, taken as the program takes them
    if (!start.Begin(argc, argv))
        return kExitUsage;
    QApplication app(argc, argv);
    SetUpApplication(app); // the windows look as in the program
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) {
        std::fputs("usage: integ_dialogs <case> [--family tx742|keybox] [--reader NAME] [--keyboard]\n", stderr);
        return 2;
    }
    const QString which = args[1];
    if (which == QLatin1String("screenshots"))
        return Screenshots(args.value(2, QStringLiteral("screenshots")), args.value(3));

    // --reader is one of the program's options: taken out before Qt, as the program takes it.
    QString reader = start.CommandLine().Has(kOptReader) ? QString::fromStdString(start.CommandLine().Value(kOptReader))
                                                         : QStringLiteral("Virtual PCD 00 00");
    std::shared_ptr<TCardWithPin> card = MakeCard(family, reader);
    if (which == QLatin1String("cr-unblock"))
        return RunChallengeResponse(card, keyboard);
    if (which == QLatin1String("pin-change") || which == QLatin1String("puk-change")
        || which == QLatin1String("unblock"))
        return RunCodeDialog(which, card, keyboard);
    std::fputs("unknown case\n", stderr);
    return 2;
}
