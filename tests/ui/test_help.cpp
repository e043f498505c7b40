// The help window and the RTF reader behind it: the shipped manual, malformed documents, the window's
// keyboard and resizing rules.
#include "ui/HelpForm.h"
#include "ui/RtfReader.h"

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextList>
#include <QTimer>
#include <QWindow>
#include <QtTest>

namespace {

QString PlainOf(const QByteArray& rtf, bool* ok = nullptr)
{
    QTextDocument doc;
    const bool read = TRtfReader::Read(rtf, doc);
    if (ok)
        *ok = read;
    return doc.toPlainText();
}

} // namespace

class TestHelp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void manualHoldsEverySourceParagraph();
    void manualHasSectionsAndLists();
    void readerDecodesAndSurvivesMalformedInput_data();
    void readerDecodesAndSurvivesMalformedInput();
    void readerKeepsFormattingAndLists();
    void readerBoundsListsAndKeepsManyRuns();
    void escClosesFromTheTextView();
    void resizeKeepsMarginsAndMinimum_data();
    void resizeKeepsMarginsAndMinimum();
    void windowMinimumIncludesTheFrame_data();
    void windowMinimumIncludesTheFrame();
    void screenshot();
};

// Catches: lost or garbled Cyrillic (code page, \' escapes), dropped paragraphs, a manual that drifted
// from its source text.
void TestHelp::manualHoldsEverySourceParagraph()
{
    QFile source(QStringLiteral(TARVIK_SOURCE_DIR "/resources/help.txt"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    THelpDlg dlg;
    const QString shown = dlg.RichEdit1()->toPlainText();
    QVERIFY(!shown.contains(QChar(0xFFFD)));
    QVERIFY(!shown.contains(QLatin1Char('\\')));
    const QStringList lines = QString::fromUtf8(source.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList blocks = shown.split(QLatin1Char('\n'));
    for (QString line : lines) {
        line.remove(QRegularExpression(QStringLiteral("^(= |# |> |\\* |\\d+\\. )")));
        line.remove(QStringLiteral("**"));
        QVERIFY2(blocks.contains(line), qPrintable(line));
    }
}

// Catches: a section missing from the manual, steps and notes not rendered as numbered and bulleted lists.
void TestHelp::manualHasSectionsAndLists()
{
    THelpDlg dlg;
    QTextDocument* doc = dlg.RichEdit1()->document();
    const QStringList sections = {QStringLiteral("1. Общие сведения"),
                                  QStringLiteral("2. Установка"),
                                  QStringLiteral("3. Просмотр состояния носителя"),
                                  QStringLiteral("4. Смена ПИН-кода"),
                                  QStringLiteral("5. Разблокирование носителя"),
                                  QStringLiteral("6. Смена кода разблокировки"),
                                  QStringLiteral("7. Техническая информация"),
                                  QStringLiteral("8. Считыватель с клавиатурой")};
    for (const QString& s : sections) {
        const QTextBlock block = doc->find(s).block();
        QVERIFY2(block.isValid() && block.text() == s, qPrintable(s));
        QCOMPARE(block.begin().fragment().charFormat().fontWeight(), int(QFont::Bold));
    }
    for (const char* phrase : {"«Устройство»", "«Вызов»", "«Отклик»", "«Сервис»", "«Информация о носителе»", "pcscd",
                               "Debian 12", "support@tokarix.example", "TARVIK_NO_PINPAD=1", "Ctrl"})
        QVERIFY2(!doc->find(QString::fromUtf8(phrase)).isNull(), phrase);
    int numbered = 0, bulleted = 0;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        if (QTextList* l = b.textList())
            (l->format().style() == QTextListFormat::ListDecimal ? numbered : bulleted)++;
    }
    QVERIFY(numbered > 10);
    QVERIFY(bulleted > 10);
}

// Catches: crashes or hangs on broken documents (deep nesting, truncation, huge numbers, binary runs),
// text of skipped groups leaking, \u and \' decoding errors.
void TestHelp::readerDecodesAndSurvivesMalformedInput_data()
{
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<bool>("isRtf");
    QTest::addColumn<QString>("text");
    QTest::newRow("not rtf") << QByteArray("plain text") << false << "";
    QTest::newRow("empty") << QByteArray() << false << "";
    QTest::newRow("cp1251") << QByteArray("{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2, \\'b8\\'a8}")
                            << true << "Привет, ёЁ";
    QTest::newRow("unicode and skip") << QByteArray("{\\rtf1 \\u1055?\\uc2\\u1072\\'e0\\'e0x}") << true << "Паx";
    QTest::newRow("skipped groups") << QByteArray("{\\rtf1 a{\\fonttbl{\\f0 Arial;}}b{\\*\\unknown c}d{\\pntext 1.}e}")
                                    << true << "abde";
    QTest::newRow("paragraphs") << QByteArray("{\\rtf1 one\\par two\\line three}") << true << "one\ntwo\nthree";
    QTest::newRow("extra closing braces") << QByteArray("{\\rtf1 a}}}b") << true << "ab";
    QTest::newRow("unclosed groups") << QByteArray("{\\rtf1 a{{{\\b") << true << "a";
    QTest::newRow("too deep") << QByteArray("{\\rtf1 ") + QByteArray(100000, '{') + "x\\}" + QByteArray(100000, '}')
                                     + "y}"
                              << true << "y";
    QTest::newRow("truncated escape") << QByteArray("{\\rtf1 a\\'") << true << "a";
    QTest::newRow("truncated word") << QByteArray("{\\rtf1 a\\") << true << "a";
    QTest::newRow("bad hex") << QByteArray("{\\rtf1 \\'zz}") << true << "zz";
    QTest::newRow("huge numbers") << QByteArray("{\\rtf1\\fs99999999999999999999\\li-9999999999999\\uc99999999 x}")
                                  << true << "x";
    QTest::newRow("binary run") << QByteArray("{\\rtf1 \\bin5 {{{{{y}") << true << "y";
    QTest::newRow("binary past the end") << QByteArray("{\\rtf1 a\\bin999999999 bc") << true << "a";
    QTest::newRow("long word") << QByteArray("{\\rtf1 \\") + QByteArray(5000, 'a') + " z}" << true << "z";
    QTest::newRow("escaped braces") << QByteArray("{\\rtf1 \\{\\}\\\\}") << true << "{}\\";
}

void TestHelp::readerDecodesAndSurvivesMalformedInput()
{
    QFETCH(QByteArray, rtf);
    QFETCH(bool, isRtf);
    QFETCH(QString, text);
    bool ok = !isRtf;
    QCOMPARE(PlainOf(rtf, &ok), text);
    QCOMPARE(ok, isRtf);
}

// Catches: bold/italic/size not applied or leaking out of their group, list items split into separate
// lists or a plain paragraph swallowed by the list before it.
void TestHelp::readerKeepsFormattingAndLists()
{
    QTextDocument doc;
    QVERIFY(TRtfReader::Read("{\\rtf1 {\\b B}{\\i I}{\\fs28 S}N{\\b E}\\par"
                             "\\pard{\\*\\pn\\pnlvlblt}\\fs30 one\\par\\pard{\\*\\pn\\pnlvlblt}two\\par"
                             "\\pard plain\\par\\pard{\\*\\pn\\pnlvlbody\\pndec}n1\\par}",
                             doc));
    QCOMPARE(doc.blockCount(), 5);
    const QTextBlock first = doc.begin();
    auto formatAt = [&](int pos) {
        QTextCursor c(&doc);
        c.setPosition(first.position() + pos + 1);
        return c.charFormat();
    };
    QCOMPARE(formatAt(0).fontWeight(), int(QFont::Bold));
    QVERIFY(formatAt(1).fontItalic() && formatAt(1).fontWeight() != QFont::Bold);
    QCOMPARE(formatAt(2).fontPointSize(), 14.0);
    QVERIFY(!formatAt(3).fontItalic() && formatAt(3).fontWeight() != QFont::Bold
            && formatAt(3).fontPointSize() != 14.0);
    const QTextBlock one = first.next(), two = one.next(), plain = two.next(), n1 = plain.next();
    QVERIFY(one.textList() != nullptr);
    // The marker takes the format of its item's text, not the bold of the paragraph before.
    QVERIFY(one.charFormat().fontWeight() != QFont::Bold);
    QCOMPARE(one.charFormat().fontPointSize(), 15.0);
    QCOMPARE(one.textList(), two.textList());
    QCOMPARE(one.textList()->format().style(), QTextListFormat::ListDisc);
    QCOMPARE(plain.textList(), nullptr);
    QVERIFY(n1.textList() != nullptr);
    QCOMPARE(n1.textList()->format().style(), QTextListFormat::ListDecimal);
}

// Catches: a long list kept in one Qt list (reading it takes time in the square of its length), items
// past the bound losing their list look or their number order, or runs of a paragraph with many format
// changes merged or dropped.
void TestHelp::readerBoundsListsAndKeepsManyRuns()
{
    constexpr int kItems = TRtfReader::kMaxListItems * 2 + 3;
    for (const auto& [form, style] : {std::pair{QByteArray("\\pnlvlblt"), QTextListFormat::ListDisc},
                                      std::pair{QByteArray("\\pnlvlbody\\pndec"), QTextListFormat::ListDecimal}}) {
        QByteArray rtf = "{\\rtf1 ";
        for (int i = 0; i < kItems; ++i)
            rtf += "\\pard{\\*\\pn" + form + "}item " + QByteArray::number(i) + "\\par";
        QTextDocument doc;
        QVERIFY(TRtfReader::Read(rtf + "}", doc));
        QCOMPARE(doc.blockCount(), kItems);
        QList<QTextList*> lists;
        int i = 0;
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next(), ++i) {
            QTextList* list = b.textList();
            QVERIFY2(list != nullptr && list->format().style() == style, qPrintable(b.text()));
            QCOMPARE(b.text(), QStringLiteral("item %1").arg(i));
            if (lists.isEmpty() || lists.back() != list)
                lists.append(list);
            QCOMPARE(list->itemNumber(b), i % TRtfReader::kMaxListItems);
        }
        QCOMPARE(lists.size(), 3);
    }

    QByteArray rtf = "{\\rtf1 ";
    for (int i = 0; i < 2000; ++i)
        rtf += i % 2 ? "\\b0 n" : "\\b b";
    QTextDocument doc;
    QVERIFY(TRtfReader::Read(rtf + "}", doc));
    QCOMPARE(doc.blockCount(), 1);
    int runs = 0;
    for (auto it = doc.begin().begin(); !it.atEnd(); ++it, ++runs) {
        const QTextFragment f = it.fragment();
        QCOMPARE(f.text(), runs % 2 ? QStringLiteral("n") : QStringLiteral("b"));
        QCOMPARE(f.charFormat().fontWeight() == QFont::Bold, runs % 2 == 0);
    }
    QCOMPARE(runs, 2000);
}

// Catches: Esc swallowed by the text view instead of closing the window; a text view a screen reader
// cannot name or the keyboard cannot reach.
void TestHelp::escClosesFromTheTextView()
{
    THelpDlg dlg;
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(dlg.RichEdit1());
    QVERIFY(view != nullptr);
    QCOMPARE(view->text(QAccessible::Name), QStringLiteral("Инструкция"));
    QVERIFY(dlg.RichEdit1()->focusPolicy() & Qt::TabFocus);
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Инструкция"));
    QVERIFY(!(dlg.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(dlg.windowFlags() & Qt::WindowMaximizeButtonHint);
    QTimer::singleShot(0, &dlg, [&] {
        dlg.RichEdit1()->setFocus();
        QTest::keyClick(dlg.RichEdit1(), Qt::Key_Escape);
    });
    QTimer::singleShot(2000, &dlg, [&] { dlg.done(99); }); // a window that ignores Esc fails, not hangs
    QCOMPARE(dlg.exec(), int(QDialog::Rejected));
}

// Catches: the text view not following the window (wrong margins) and a window shrinkable below 200 x 160
// (the whole window, with the frame the platform reports).
void TestHelp::resizeKeepsMarginsAndMinimum_data()
{
    QTest::addColumn<QSize>("asked");
    QTest::addColumn<QSize>("client"); // -1: the whole window is at its minimum in that direction
    QTest::newRow("initial") << QSize() << QSize(625, 270);
    QTest::newRow("larger") << QSize(1000, 700) << QSize(1000, 700);
    QTest::newRow("minimum") << QSize(200, 160) << QSize(200, 160);
    QTest::newRow("below minimum") << QSize(50, 40) << QSize(-1, -1);
    QTest::newRow("narrow only") << QSize(120, 400) << QSize(-1, 400);
}

void TestHelp::resizeKeepsMarginsAndMinimum()
{
    QFETCH(QSize, asked);
    QFETCH(QSize, client);
    THelpDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    if (asked.isValid())
        dlg.resize(asked);
    const QMargins frame = dlg.windowHandle()->frameMargins();
    if (client.width() < 0)
        client.setWidth(200 - frame.left() - frame.right());
    if (client.height() < 0)
        client.setHeight(160 - frame.top() - frame.bottom());
    QTRY_COMPARE(dlg.size(), client);
    QCOMPARE(dlg.RichEdit1()->geometry(), QRect(3, 4, client.width() - 6, client.height() - 8));
}

// Catches: the 200 x 160 minimum applied to the client area alone, so that with the window manager's
// frame the window cannot be made as small as 200 x 160, or a frame wider than the minimum leaving no
// minimum at all (a 0 x 0 minimum means none to Qt).
void TestHelp::windowMinimumIncludesTheFrame_data()
{
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QSize>("client");
    QTest::newRow("no frame (offscreen, before the frame is known)") << QMargins() << QSize(200, 160);
    QTest::newRow("title bar and thin border") << QMargins(1, 20, 1, 5) << QSize(198, 135);
    QTest::newRow("wide border") << QMargins(4, 30, 4, 4) << QSize(192, 126);
    QTest::newRow("frame beyond the minimum") << QMargins(150, 200, 150, 10) << QSize(1, 1);
}

void TestHelp::windowMinimumIncludesTheFrame()
{
    QFETCH(QMargins, frame);
    QFETCH(QSize, client);
    QCOMPARE(THelpDlg::ClientMinimumSize(frame), client);
    QCOMPARE(client.grownBy(frame).expandedTo(QSize(200, 160)), client.grownBy(frame));
}

// Not a check: saves the window's picture when TARVIK_SCREENSHOT_DIR is set.
void TestHelp::screenshot()
{
    const QString dir = qEnvironmentVariable("TARVIK_SCREENSHOT_DIR");
    if (dir.isEmpty())
        QSKIP("TARVIK_SCREENSHOT_DIR not set");
    THelpDlg dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    const QString suffix = dlg.devicePixelRatioF() > 1.0 ? QStringLiteral("@2x") : QString();
    QVERIFY(dlg.grab().save(QDir(dir).filePath(QStringLiteral("help%1.png").arg(suffix))));
}

QTEST_MAIN(TestHelp)
#include "test_help.moc"
