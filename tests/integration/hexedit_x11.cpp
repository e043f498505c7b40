// A hex field alone in a dialog, for typing into from outside (xdotool on an X server). Prints
// "ready <window id>" once the field has the keyboard focus, and when the dialog closes (Esc or Enter)
// "closed accepted|rejected", "text [<text>]" and "caret <position>". --fixed N shows N zero pairs in
// fixed mode; otherwise the field is in free mode with a maximum length of 23.
#include "ui/Hexedit.h"

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int pairs = -1;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--fixed")
            pairs = QByteArray(argv[i + 1]).toInt();
    }

    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* field = new THexEdit(&dialog);
    field->setMaxLength(23);
    if (pairs >= 0) {
        field->SetFixed(true);
        const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(pairs), 0);
        field->SetBytes(zeros.data(), pairs);
    }
    auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    layout->addWidget(field);
    layout->addWidget(ok);

    QTimer focusWait;
    QObject::connect(&focusWait, &QTimer::timeout, [&] {
        if (dialog.isActiveWindow() && field->hasFocus()) {
            focusWait.stop();
            std::printf("ready %llu\n", static_cast<unsigned long long>(dialog.winId()));
            std::fflush(stdout);
        }
    });
    // A driver nobody types into must not outlive its test.
    QTimer::singleShot(60000, &dialog, [&] { QCoreApplication::exit(2); });

    dialog.show();
    dialog.activateWindow();
    field->setFocus();
    focusWait.start(20);
    QObject::connect(&dialog, &QDialog::finished, [&](int result) {
        std::printf("closed %s\ntext [%s]\ncaret %d\n", result == QDialog::Accepted ? "accepted" : "rejected",
                    field->text().toUtf8().constData(), field->cursorPosition());
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    return app.exec();
}
