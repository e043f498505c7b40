// Driver of the main window for the integration tests: runs TForm1 (with the real PC/SC stack and the
// hotplug watcher) and reports what the window shows.
//
//   integ_mainwin [switches of the program...]
//
// stdout: one line "state<TAB>reader<TAB>type<TAB>pin<TAB>puk" each time the shown texts change.
// stdin commands, one per line: "shot PATH" saves a picture of the window (answers "shot"); "readers"
// answers "readers<TAB>name<TAB>name..." with the list's entries; "quit".
#include "Hotplug.h"
#include "MainPt.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    InstallQtTranslation(app);
    TForm1 form;
    if (form.QuitRequested())
        return 0;
    THotplugWatcher hotplug(&form);
    hotplug.Start();
    form.show();

    QString last;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const QString now = QStringList{QStringLiteral("state"), form.CbDev->currentText(), form.LbType->text(),
                                        form.LbPin->text(), form.LbPuk->text()}
                                .join(QLatin1Char('\t'));
        if (now != last) {
            last = now;
            std::printf("%s\n", now.toUtf8().constData());
            std::fflush(stdout);
        }
    });
    sampler.start(10);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            input.setEnabled(false);
            form.close();
            return;
        }
        if (line == "readers") {
            QStringList names{QStringLiteral("readers")};
            for (int i = 0; i < form.CbDev->count(); ++i)
                names << form.CbDev->itemText(i);
            std::printf("%s\n", names.join(QLatin1Char('\t')).toUtf8().constData());
            std::fflush(stdout);
        } else if (line.rfind("shot ", 0) == 0) {
            form.grab().save(QString::fromStdString(line.substr(5)));
            std::printf("shot\n");
            std::fflush(stdout);
        }
    });
    return app.exec();
}
