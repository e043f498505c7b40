// The program's command line: long options taken out with their values before the window's switches are
// looked at, the trace file chosen from the option or the environment, argv left for Qt.
#include "ui/CommandLine.h"
#include "ui/MainPt.h"

#include "card/Pcsc.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <string>
#include <vector>

class TestCommandLine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void optionsTakenOutWithTheirValues_data();
    void optionsTakenOutWithTheirValues();
    void optionWinsOverEnvironment_data();
    void optionWinsOverEnvironment();
    void beginLeavesQtOnlyTheRestAndStartsTrace();
    void cleanup() { TForm1::SetCommandLine({}); }
};

void TestCommandLine::optionsTakenOutWithTheirValues_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("trace");    // the value of --trace ("" when none)
    QTest::addColumn<QStringList>("rest"); // what is left for Qt and the window
    QTest::addColumn<QString>("switches"); // the window switches HasSwitch then finds, of "-?asc1"
    QTest::addColumn<bool>("error");

    QTest::newRow("no options") << QStringList{"-a", "/C"} << "" << QStringList{"-a", "/C"} << "ac" << false;
    QTest::newRow("value like a switch") << QStringList{"--trace", "/a"} << "/a" << QStringList{} << "" << false;
    QTest::newRow("value like a long option")
        << QStringList{"--trace", "--trace", "-s"} << "--trace" << QStringList{"-s"} << "s" << false;
    QTest::newRow("path value, switch after")
        << QStringList{"--trace", "/a/card.rar", "/c"} << "/a/card.rar" << QStringList{"/c"} << "c" << false;
    QTest::newRow("joined value") << QStringList{"-1", "--trace=/s", "-?"} << "/s" << QStringList{"-1", "-?"} << "?1"
                                  << false;
    QTest::newRow("joined value with =") << QStringList{"--trace=a=b"} << "a=b" << QStringList{} << "" << false;
    QTest::newRow("last one wins") << QStringList{"--trace", "x", "--trace=y"} << "y" << QStringList{} << "" << false;
    QTest::newRow("without value at the end") << QStringList{"-a", "--trace"} << "" << QStringList{"-a"} << "a" << true;
    QTest::newRow("empty joined value") << QStringList{"--trace="} << "" << QStringList{} << "" << true;
    QTest::newRow("empty value") << QStringList{"--trace", ""} << "" << QStringList{} << "" << true;
    QTest::newRow("other long argument left alone")
        << QStringList{"--tracer", "/a"} << "" << QStringList{"--tracer", "/a"} << "a" << false;
}

// Catches: an option's value taken for a window switch ("/a" selecting the first reader), an option
// left for the window or Qt, a missing value accepted, the wrong one of two values used.
void TestCommandLine::optionsTakenOutWithTheirValues()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, trace);
    QFETCH(QStringList, rest);
    QFETCH(QString, switches);
    QFETCH(bool, error);

    const TCommandLine line = TCommandLine::Parse(arguments);
    QCOMPARE(line.Value(QStringLiteral("--trace")), trace);
    QCOMPARE(line.Rest(), rest);
    QCOMPARE(!line.Error().isEmpty(), error);
    if (error)
        QVERIFY2(line.Error().contains(QStringLiteral("--trace ФАЙЛ")), qPrintable(line.Error()));

    TForm1::SetCommandLine(line.Rest());
    QString found;
    for (const QChar c : QStringLiteral("?asc1"))
        if (TForm1::HasSwitch(QStringLiteral("-") + c))
            found += c;
    QCOMPARE(found, switches);
}

void TestCommandLine::optionWinsOverEnvironment_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("environment"); // "<unset>" for none
    QTest::addColumn<QString>("file");

    QTest::newRow("option alone") << QStringList{"--trace", "a.log"} << "<unset>"
                                  << "a.log";
    QTest::newRow("variable alone") << QStringList{"-a"} << "b.log"
                                    << "b.log";
    QTest::newRow("both: the option") << QStringList{"--trace=a.log"} << "b.log"
                                      << "a.log";
    QTest::newRow("empty variable") << QStringList{} << ""
                                    << "";
    QTest::newRow("neither") << QStringList{} << "<unset>"
                             << "";
}

// Catches: the environment's file used although the command line names another, or a trace started
// when nothing asks for one.
void TestCommandLine::optionWinsOverEnvironment()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, environment);
    QFETCH(QString, file);
    const QByteArray value = environment.toUtf8();
    const TCommandLine line = TCommandLine::Parse(arguments);
    QCOMPARE(TraceFileOf(line, environment == QLatin1String("<unset>") ? nullptr : value.constData()), file);
}

// Catches: --trace or its value still in argv for Qt, the program name or the order of the other
// arguments lost, argv not ended by null, or the trace not put in front of the PC/SC provider before
// the windows exist (and left there after).
void TestCommandLine::beginLeavesQtOnlyTheRestAndStartsTrace()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string file = QDir(dir.path()).filePath(QStringLiteral("card.trace")).toStdString();
    std::vector<std::string> storage{"tokarix-pin-tool", "-a", "--trace", file, "-platform", "offscreen", "/c"};
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());

    ::setenv(kTraceVariable, "/nonexistent/folder/trace", 1); // the option wins: no refusal for this one
    pcsc::IPcsc* before = &pcsc::Provider();
    {
        TProgramStart start;
        const bool begun = start.Begin(argc, argv.data());
        ::unsetenv(kTraceVariable);
        QVERIFY(begun);
        QVERIFY(start.Tracing());
        QVERIFY(&pcsc::Provider() != before);
        QCOMPARE(argc, 5);
        const QStringList left{argv[0], argv[1], argv[2], argv[3], argv[4]};
        QCOMPARE(left, (QStringList{"tokarix-pin-tool", "-a", "-platform", "offscreen", "/c"}));
        QCOMPARE(argv[5], nullptr);

        pcsc::Context context = 0;
        pcsc::Provider().EstablishContext(pcsc::kScopeUser, context);
        if (context)
            pcsc::Provider().ReleaseContext(context);
    }
    QCOMPARE(&pcsc::Provider(), before);
    QFile trace(QString::fromStdString(file));
    QVERIFY(trace.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(trace.readAll());
    QVERIFY2(text.startsWith(QStringLiteral("# tokarix-pin-tool ")), qPrintable(text.left(200)));
    QVERIFY2(text.contains(QStringLiteral(" T1 SCardEstablishContext(scope=USER) = 0x")), qPrintable(text));
    QVERIFY(text.endsWith(QStringLiteral("# end of trace\n")));
    QCOMPARE(trace.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
}

QTEST_MAIN(TestCommandLine)
#include "test_commandline.moc"
