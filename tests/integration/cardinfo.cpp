// Driver of the information window's end-to-end tests: opens the report for a token in a real reader
// (pcscd + vpcd, the rig's simulated token), prints it, optionally saves the support archive and grabs
// the window as a PNG.
//
//   integ_cardinfo --reader NAME --family tx742|keybox2|plain|none [--type TEXT] [--key-set-1]
//                  [--save PATH] [--screenshot PATH]
//
// stdout: "LINE <text>" per report line, "MESSAGE <text>" per message box shown, then "SAVED" or
// "NOT SAVED" when a save was asked for. Exit code 0 when the window ran, 2 on bad arguments.
#include "ui/CardInfo.h"
#include "card/Recognize.h"
#include "card/SupportedCard.h"
#include "ui/AppWindows.h"

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

void Print(const char* tag, const QString& text)
{
    std::printf("%s %s\n", tag, text.toUtf8().constData());
    std::fflush(stdout);
}

std::unique_ptr<TCardWithPin> MakeCard(const QString& family, const std::string& reader)
{
    if (family == "tx742")
        return CreateCardForType(ct742, reader, false);
    if (family == "keybox2")
        return CreateCardForType(ctKeyboxV2, reader, false);
    if (family == "plain") {
        auto card = std::make_unique<TCardWithPin>();
        card->SetReader(reader);
        return card;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    SetUpApplication(app); // the windows look as in the program
    QString reader, family = "none", type, save, screenshot;
    bool keySet1 = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        auto next = [&] { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == "--reader")
            reader = next();
        else if (a == "--family")
            family = next();
        else if (a == "--type")
            type = next();
        else if (a == "--save")
            save = next();
        else if (a == "--screenshot")
            screenshot = next();
        else if (a == "--key-set-1")
            keySet1 = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", qPrintable(a));
            return 2;
        }
    }
    std::shared_ptr<TCardWithPin> card = MakeCard(family, reader.toStdString());
    if (!card && family != "none") {
        std::fprintf(stderr, "unknown family %s\n", qPrintable(family));
        return 2;
    }

    TCardInfoDlg dlg;
    const auto* report = dlg.findChild<QPlainTextEdit*>(QStringLiteral("Mo1"));
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                Print("MESSAGE", box->text());
                box->done(QMessageBox::Ok);
            }
        }
    });
    boxes.start(50);

    QTimer poll;
    int ticks = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!dlg.isVisible() || QApplication::activeModalWidget() != &dlg)
            return;
        if (report->toPlainText().isEmpty() && ++ticks < 1000)
            return;
        poll.stop();
        for (const QString& line : dlg.ReportText().split("\r\n"))
            Print("LINE", line);
        if (!screenshot.isEmpty()) {
            QApplication::processEvents();
            dlg.grab().save(screenshot);
        }
        if (!save.isEmpty())
            std::printf("%s\n", dlg.SaveExtendedInfo(save) ? "SAVED" : "NOT SAVED");
        dlg.reject();
    });
    poll.start(20);
    dlg.Execute(card, keySet1, type);
    return 0;
}
