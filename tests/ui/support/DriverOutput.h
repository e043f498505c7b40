// What the window drivers of the integration tests print: whole lines, flushed at once (their
// orchestrators read them as they come), and message boxes as "<icon>: <text>" on one line.
#pragma once

#include <QMessageBox>
#include <QString>

#include <cstdio>

inline void Print(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// "error", "warning", "information" or "none", then the text with its line breaks written as \n.
inline QString BoxLine(QMessageBox::Icon icon, QString text)
{
    const char* name = "none";
    switch (icon) {
    case QMessageBox::Critical: name = "error"; break;
    case QMessageBox::Warning: name = "warning"; break;
    case QMessageBox::Information: name = "information"; break;
    default: break;
    }
    text.replace(u'\n', QStringLiteral("\\n"));
    return QLatin1String(name) + QStringLiteral(": ") + text;
}
