// Driver of the main window for the integration tests: runs TForm1 with the program's real windows, the
// real PC/SC stack and the hotplug watcher, reports what the window shows and takes keys from stdin.
//
//   integ_mainwin [--no-poll] [switches of the program...]
//
// --no-poll stops the window's presence poll: the display can then follow the token only through the
// hotplug watcher.
// stdout: one line "state<TAB>reader<TAB>type<TAB>pin<TAB>puk" each time the shown texts change.
// stdin commands, one per line, each answered once it is queued or done:
//   "shot PATH"  saves a picture of the window                        -> "shot"
//   "readers"    the list's entries                                   -> "readers<TAB>name<TAB>..."
//   "focus"      the focused widget and the modal window (or "-")     -> "focus<TAB>name<TAB>class<TAB>modal"
//   "key NAME"   one key (Tab, Backtab, Return, Space, Escape, Up, Down) to the focused widget -> "queued"
//   "type TEXT"  the characters of TEXT as key presses                -> "queued"  (TEXT is never printed)
//   "info"       opens "Информация о носителе" from the menu and, once the report is collected, prints
//                it and closes the window                             -> "report<TAB>line" per line, "report-end"
//   "quit"
// Keys are sent from the event loop, so a key that opens a modal window does not hold up the next command.
#include "support/DriverOutput.h"
#include "support/MainWindow.h"
#include "ui/AppWindows.h"
#include "ui/CardInfo.h"
#include "ui/MainPt.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

namespace {

QWidget* Focused(QWidget& fallback)
{
    if (QWidget* w = QApplication::focusWidget())
        return w;
    if (QWidget* w = QApplication::activeModalWidget())
        return w->focusWidget() ? w->focusWidget() : w;
    return fallback.focusWidget() ? fallback.focusWidget() : &fallback;
}

// Reads stdin by whole lines without blocking the event loop (keys may open nested loops).
class LineReader {
public:
    bool Read()
    {
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        FBuffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    bool Next(std::string& line)
    {
        const auto end = FBuffer.find('\n');
        if (end == std::string::npos)
            return false;
        line = FBuffer.substr(0, end);
        FBuffer.erase(0, end + 1);
        return true;
    }

private:
    std::string FBuffer;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    SetUpApplication(app);
    TAppWindows windows;
    if (windows.QuitRequested())
        return 0;
    TForm1& form = windows.Form();
    if (QCoreApplication::arguments().contains(QStringLiteral("--no-poll")))
        Named<QTimer>(form, "Timer1").stop();
    auto& readerList = Named<QComboBox>(form, "CbDev");
    form.show();
    form.activateWindow();

    QString last;
    QTimer sampler;
    TStatusSampler status;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const std::optional<TStatusTexts> shown = status.Sample(form);
        if (!shown)
            return;
        const QString now =
            QStringList{QStringLiteral("state"), readerList.currentText(), shown->type, shown->pin, shown->puk}.join(
                QLatin1Char('\t'));
        if (now != last) {
            last = now;
            Print(now);
        }
    });
    sampler.start(10);

    const std::map<std::string, Qt::Key> keys = {
        {"Tab", Qt::Key_Tab},       {"Backtab", Qt::Key_Backtab}, {"Return", Qt::Key_Return}, {"Space", Qt::Key_Space},
        {"Escape", Qt::Key_Escape}, {"Up", Qt::Key_Up},           {"Down", Qt::Key_Down}};
    // The information window's report as the user sees it, once it has been collected.
    QTimer infoPoll;
    QObject::connect(&infoPoll, &QTimer::timeout, [&] {
        auto* info = qobject_cast<TCardInfoDlg*>(QApplication::activeModalWidget());
        if (info == nullptr || Named<QPlainTextEdit>(*info, "Mo1").toPlainText().isEmpty())
            return;
        infoPoll.stop();
        QStringList lines = info->ReportText().split(QStringLiteral("\r\n"));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast(); // the break after the last line
        for (const QString& l : lines)
            Print(QStringLiteral("report\t") + l);
        Print(QStringLiteral("report-end"));
        info->reject();
    });

    LineReader reader;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    auto run = [&](const std::string& line) {
        if (line == "quit") {
            QTimer::singleShot(0, &form, [&] {
                if (QWidget* modal = QApplication::activeModalWidget())
                    modal->close();
                form.close();
            });
        } else if (line == "readers") {
            QStringList names{QStringLiteral("readers")};
            for (int i = 0; i < readerList.count(); ++i)
                names << readerList.itemText(i);
            Print(names.join(QLatin1Char('\t')));
        } else if (line == "focus") {
            QWidget* w = Focused(form);
            QWidget* modal = QApplication::activeModalWidget();
            Print(QStringList{QStringLiteral("focus"), w->objectName(),
                              QString::fromLatin1(w->metaObject()->className()),
                              modal ? QString::fromLatin1(modal->metaObject()->className()) : QStringLiteral("-")}
                      .join(QLatin1Char('\t')));
        } else if (line.rfind("key ", 0) == 0 && keys.count(line.substr(4))) {
            const Qt::Key key = keys.at(line.substr(4));
            Print(QStringLiteral("queued"));
            QTimer::singleShot(0, &form, [&form, key] { QTest::keyClick(Focused(form), key); });
        } else if (line.rfind("type ", 0) == 0) {
            const QString text = QString::fromStdString(line.substr(5));
            Print(QStringLiteral("queued"));
            QTimer::singleShot(0, &form, [&form, text] {
                for (QChar c : text)
                    QTest::keyClick(Focused(form), c.toLatin1());
            });
        } else if (line == "info") {
            QTimer::singleShot(0, &form, [&form] { Activate(form, QStringLiteral("N5")); });
            infoPoll.start(20);
        } else if (line.rfind("shot ", 0) == 0) {
            form.grab().save(QString::fromStdString(line.substr(5)));
            Print(QStringLiteral("shot"));
        }
    };
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!reader.Read()) {
            input.setEnabled(false);
            run("quit");
            return;
        }
        while (reader.Next(line))
            run(line);
    });
    return app.exec();
}
