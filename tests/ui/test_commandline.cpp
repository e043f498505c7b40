// The window's switches and the terminal mode's reading of them: the same arguments must mean the same
// switches to both.
#include "cli/CommandLine.h"
#include "ui/MainPt.h"

#include <QtTest>

#include <string>
#include <vector>

class TestCommandLine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void windowAndTerminalSeeTheSameSwitches_data();
    void windowAndTerminalSeeTheSameSwitches();
    void cleanup() { TForm1::SetCommandLine({}); }
};

void TestCommandLine::windowAndTerminalSeeTheSameSwitches_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("switches"); // of "?asc1", as both find them

    QTest::newRow("both writings") << QStringList{"-a", "/C", "-?"} << "?ac";
    QTest::newRow("upper case") << QStringList{"/S", "-A"} << "as";
    QTest::newRow("key set") << QStringList{"/1"} << "1";
    QTest::newRow("not switches") << QStringList{"-ab", "a", "--a", "-x", "/", ""} << "";
    QTest::newRow("a path is no switch") << QStringList{"/a/card.rar"} << "";
}

// Catches: the terminal mode honouring a switch the window would not see (or the other way round), so
// that "-s" or "-1" means one thing in the window and another on the terminal.
void TestCommandLine::windowAndTerminalSeeTheSameSwitches()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, switches);
    std::vector<std::string> plain;
    for (const QString& a : arguments)
        plain.push_back(a.toStdString());
    TForm1::SetCommandLine(arguments);
    QString window, terminal;
    for (const QChar c : QStringLiteral("?asc1")) {
        if (TForm1::HasSwitch(QStringLiteral("-") + c))
            window += c;
        if (HasWindowSwitch(plain, c.toLatin1()))
            terminal += c;
    }
    QCOMPARE(window, switches);
    QCOMPARE(terminal, switches);
}

QTEST_MAIN(TestCommandLine)
#include "test_commandline.moc"
