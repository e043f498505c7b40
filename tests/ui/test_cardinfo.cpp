// The information window: it shows the report layer's lines, copies them, answers the keyboard and the
// context menu, and saves the support archive through the save dialog with its hourglass and message
// boxes; against the fake PC/SC stack and the fake platform. What the lines and the archive hold is
// tested in tests/unit/report.
#include "ui/About1.h"
#include "ui/CardInfo.h"

#include "archive/KeySets.h"
#include "card/SupportedCard.h"
#include "report/CardReport.h"
#include "report/SupportArchive.h"
#include "support/BlockingPcsc.h"
#include "support/MainWindow.h"
#include "support/ModalCatcher.h"
#include "support/TokenRig.h"
#include "unit/report/test_report_fixture.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <functional>
#include <memory>

using namespace report_test;

namespace {

template <typename T>
T* Child(TCardInfoDlg& dlg, const char* name)
{
    return dlg.findChild<T*>(QLatin1String(name));
}

QStringList Lines(const QString& report)
{
    QStringList l = report.split(QStringLiteral("\r\n"));
    if (!l.isEmpty() && l.last().isEmpty())
        l.removeLast();
    return l;
}

std::vector<std::string> Utf8(const QStringList& lines)
{
    std::vector<std::string> out;
    for (const QString& l : lines)
        out.push_back(l.toStdString());
    return out;
}

QStringList FromUtf8(const std::vector<std::string>& lines)
{
    QStringList out;
    for (const std::string& l : lines)
        out << QString::fromStdString(l);
    return out;
}

// Opens the window through Execute, waits for the report, runs `whileOpen`, closes it; returns the lines.
QStringList RunReport(TCardInfoDlg& dlg, TCardWithPin* card, const QString& type = QStringLiteral("TX-742"),
                      const std::function<void()>& whileOpen = {}, bool keySet1 = false)
{
    QStringList lines;
    QTimer poll;
    int ticks = 0;
    auto* memo = Child<QPlainTextEdit>(dlg, "Mo1");
    QObject::connect(&poll, &QTimer::timeout, &dlg, [&] {
        if (!dlg.isVisible() || QApplication::activeModalWidget() != &dlg)
            return;
        if (memo->toPlainText().isEmpty() && ++ticks < 300)
            return;
        poll.stop();
        lines = Lines(dlg.ReportText());
        if (whileOpen)
            whileOpen();
        if (dlg.isVisible())
            dlg.reject();
    });
    poll.start(10);
    dlg.Execute(Borrowed(card), keySet1, type);
    return lines;
}

// The main window with the real information window, which it opens on the card object it was given and
// closes once the report is there; the report is kept.
class TInfoForm : public TSettledForm {
public:
    bool familyObject = false;
    QString report;
    std::function<void()> opened; // runs once the information window is open

protected:
    void ExecuteInfoDialog(std::shared_ptr<TCardWithPin> card, bool keySet1, const QString& typeText) override
    {
        familyObject = dynamic_cast<TCard742*>(card.get()) != nullptr;
        TCardInfoDlg dlg;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &dlg, [&] {
            if (!dlg.isVisible() || QApplication::activeModalWidget() != &dlg)
                return;
            if (opened)
                std::exchange(opened, nullptr)();
            if (Child<QPlainTextEdit>(dlg, "Mo1")->toPlainText().isEmpty())
                return;
            poll.stop();
            report = dlg.ReportText();
            dlg.reject();
        });
        poll.start(10);
        dlg.Execute(std::move(card), keySet1, typeText);
    }
};

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void Quiet(FakePcsc& pcsc)
{
    pcsc.SetFailureReporter([](const std::string& m) { qWarning("fake PC/SC: %s", m.c_str()); });
}

} // namespace

class TestCardInfo : public QObject {
    Q_OBJECT

    FakePlatform os;
    std::unique_ptr<FakePlatformGuard> osGuard;

private Q_SLOTS:
    void init()
    {
        os = ReportPlatform();
        osGuard = std::make_unique<FakePlatformGuard>(os);
    }
    void cleanup() { osGuard.reset(); }

    // Catches: the window showing other lines than the report layer builds for the same card (a line
    // lost, merged or split, a text decoded another way), so the terminal mode would print another
    // report; a reader name with line breaks or bad bytes shown otherwise than the text view shows it.
    void showsTheReportLayersLines()
    {
        struct Case {
            const char* name;
            std::string reader;
            std::function<std::unique_ptr<TCardWithPin>(FakePcsc&, const std::string&)> make;
        };
        auto scripted = [](FakePcsc& pcsc, const std::string& reader) {
            pcsc.Expect(kUidCommand, kUidAnswer);
            auto c = std::make_unique<TScriptedCard>();
            c->SetReader(reader);
            return std::unique_ptr<TCardWithPin>(std::move(c));
        };
        const std::vector<Case> cases = {
            {"no card", kReader, [](FakePcsc&, const std::string&) { return std::unique_ptr<TCardWithPin>(); }},
            {"full report", kReader, scripted},
            {"connect failure", kReader,
             [](FakePcsc& pcsc, const std::string& reader) {
                 pcsc.RemoveCard(reader);
                 auto c = std::make_unique<TScriptedCard>();
                 c->SetReader(reader);
                 return std::unique_ptr<TCardWithPin>(std::move(c));
             }},
            {"line breaks in the reader name",
             "Reader\r\nTwo\rThree\nFour\xE2\x80\xA9"
             "Five",
             scripted},
            {"bad bytes and byte order marks",
             "\xEF\xBB\xBFR\xFF\xF0\x9F\x98\n\xEF\xBB\xBF"
             "B\xC0\xAF",
             scripted},
        };
        for (const Case& c : cases) {
            auto setUp = [&](FakePcsc& pcsc) {
                Quiet(pcsc);
                pcsc.AddReader(c.reader);
                pcsc.AddReader(kOtherReader);
                pcsc.InsertCard(c.reader, kAtr);
                return c.make(pcsc, c.reader);
            };
            QStringList shown;
            {
                FakePcsc pcsc;
                auto card = setUp(pcsc);
                TCardInfoDlg dlg;
                shown = RunReport(dlg, card.get());
                QVERIFY2(pcsc.Failures().empty(), c.name);
            }
            std::vector<std::string> built;
            {
                FakePcsc pcsc;
                auto card = setUp(pcsc);
                built = TCardReport(card.get(), os, "TX-742").Build().lines;
            }
            QVERIFY2(Utf8(shown) == built, qPrintable(QStringLiteral("%1:\n%2\n--- built:\n%3")
                                                          .arg(c.name, shown.join('\n'), FromUtf8(built).join('\n'))));

            // The text view's own reading of the raw name is what the RDR line has always shown.
            if (c.reader != kReader) {
                QPlainTextEdit view;
                view.appendPlainText(QStringLiteral("first"));
                view.appendPlainText(QStringLiteral("RDR ") + QString::fromStdString(c.reader));
                QStringList rdr;
                for (QTextBlock b = view.document()->firstBlock().next(); b.isValid(); b = b.next())
                    rdr << b.text();
                QCOMPARE(shown.mid(1, rdr.size()), rdr);
            }
        }
    }

    // Catches: a display whose reading waited for a token another program held and so forgot the token's
    // family: the information window then got a base card object and reported "ORD <unknown card type>"
    // without the model and counter lines, even once the other program had let go.
    void afterAWaitedRead()
    {
        TForm1::SetCommandLine({});
        FakePcsc fake;
        Quiet(fake);
        fake.AddReader(kReader);
        fake.InsertCard(kReader, "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42"); // a TX-742
        fake.SetCardHandler(kReader, [](const fake::Bytes& command) {
            if (command.size() > 1 && command[1] == 0xF2) // a tries counter
                return fake::FromHex("33 90 00");
            return fake::FromHex("90 00");
        });
        TBlockingPcsc pcsc(fake);
        pcsc.Hold();
        TInfoForm form;
        form.show();
        QCoreApplication::sendPostedEvents(&form);
        QTRY_VERIFY(form.findChild<QWidget*>(QStringLiteral("WaitNote"))->isVisible()); // the display waited
        form.opened = [&] { pcsc.Release(); };
        Activate(form, QStringLiteral("N5"));
        QVERIFY(form.familyObject);
        QVERIFY2(form.report.contains(QStringLiteral("\r\nPIN 3/3\r\n")), qPrintable(form.report));
        QVERIFY2(!form.report.contains(QStringLiteral("<unknown card type>")), qPrintable(form.report));
        QVERIFY(SettleReading(form));
    }

    // Catches: an exception from the card swallowed without a message box, shown in a box that is not
    // the window's error box, or followed by the system section; the transaction left open.
    void exceptionInCardSection()
    {
        FakePcsc pcsc;
        Quiet(pcsc);
        TwoReaders(pcsc);
        pcsc.Expect(kUidCommand, kUidAnswer);
        TScriptedCard card;
        card.throwInModel = true;
        card.SetReader(kReader);
        TCardInfoDlg dlg;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        const QStringList lines = RunReport(dlg, &card);
        QCOMPARE(lines, (QStringList{"-------- KmcInfo --------", QStringLiteral("RDR ") + kReader, "TPE TX-742",
                                     "UID 0807060504030201"}));
        QCOMPARE(boxes.Caught().size(), 1);
        QCOMPARE(boxes.Caught()[0].text, QStringLiteral("Сбой обмена с носителем"));
        QCOMPARE(boxes.Caught()[0].title, QStringLiteral("Информация о носителе"));
        QCOMPARE(boxes.Caught()[0].icon, QMessageBox::Critical);
        QCOMPARE(pcsc.TransactionsBegun(), 1);
        QCOMPARE(pcsc.TransactionsEnded(), 1);
    }

    // Catches: the clipboard text joined with bare LF or missing the last line end, the hourglass left on.
    void copyToClipboard()
    {
        FakePcsc pcsc;
        Quiet(pcsc);
        TwoReaders(pcsc);
        TCardInfoDlg dlg;
        QString copied, shown;
        RunReport(dlg, nullptr, "", [&] {
            shown = dlg.ReportText();
            Child<QAction>(dlg, "MnCopy1")->trigger();
            copied = QGuiApplication::clipboard()->text();
        });
        QCOMPARE(copied, shown);
        QVERIFY(copied.startsWith(QStringLiteral("Носитель не подключен\r\n\r\n-------- OS Info --------\r\n")));
        QVERIFY(copied.endsWith(QStringLiteral("KmcServices:      unknown\r\n")
                                + QString::fromStdString(ReportText(ReaderSection({kReader, kOtherReader})))));
        QTRY_VERIFY(!QGuiApplication::overrideCursor());
    }

    // Catches: Esc or the button not closing with Cancel, focus not on the report, a second showing that
    // keeps the previous report instead of building it anew.
    void closingAndReopening()
    {
        FakePcsc pcsc;
        Quiet(pcsc);
        TwoReaders(pcsc);
        pcsc.Expect(kUidCommand, kUidAnswer);
        TScriptedCard card;
        card.SetReader(kReader);
        TCardInfoDlg dlg;
        auto* memo = Child<QPlainTextEdit>(dlg, "Mo1");
        auto* cancel = Child<QPushButton>(dlg, "CancelBtn");
        QVERIFY(memo && cancel);
        QVERIFY(cancel->isDefault());
        QCOMPARE(dlg.size(), QSize(377, 260));
        int result = -1;
        bool focused = false;
        QTimer::singleShot(100, &dlg, [&] {
            focused = QTest::qWaitFor([&] { return memo->hasFocus(); }, 3000);
            QTest::keyClick(memo, Qt::Key_Escape);
        });
        result = dlg.Execute(Borrowed(&card), false, "TX-742");
        QCOMPARE(result, int(QDialog::Rejected));
        QVERIFY(focused);

        // Enter in the report presses the default button.
        QTimer::singleShot(200, &dlg, [&] { QTest::keyClick(memo, Qt::Key_Return); });
        QTimer::singleShot(5000, &dlg, [&] { dlg.done(42); }); // Enter did nothing
        QCOMPARE(dlg.Execute(nullptr, false, ""), int(QDialog::Rejected));

        QTimer::singleShot(200, &dlg, [&] { cancel->click(); });
        QCOMPARE(dlg.Execute(nullptr, false, ""), int(QDialog::Rejected));
        QCOMPARE(Lines(dlg.ReportText()).first(), QStringLiteral("Носитель не подключен"));
    }

    // Catches: the context menu unreachable without a mouse (menu key, Shift+F10) or opened twice.
    void contextMenuFromKeyboard()
    {
        FakePcsc pcsc;
        Quiet(pcsc);
        TwoReaders(pcsc);
        TCardInfoDlg dlg;
        auto* menu = Child<QMenu>(dlg, "Mn1");
        auto* memo = Child<QPlainTextEdit>(dlg, "Mo1");
        QVERIFY(menu && memo);
        int shownByMenuKey = 0, shownByShiftF10 = 0;
        RunReport(dlg, nullptr, "", [&] {
            int* counter = &shownByMenuKey;
            QObject::connect(menu, &QMenu::aboutToShow, [&counter] { ++*counter; });
            auto closeMenu = [&] {
                QTimer::singleShot(50, menu, [&] {
                    QVERIFY(menu->isVisible());
                    menu->close();
                });
            };
            closeMenu();
            QTest::keyClick(memo, Qt::Key_Menu);
            QTest::qWait(100);
            counter = &shownByShiftF10;
            closeMenu();
            QTest::keyClick(memo, Qt::Key_F10, Qt::ShiftModifier);
            QTest::qWait(100);
        });
        QCOMPARE(shownByMenuKey, 1);
        QCOMPARE(shownByShiftF10, 1);
    }

    // Catches: a save reported wrongly (success with a box, failure without one), a failure box without
    // the file's name and its reason or not the window's error box, the hourglass left on afterwards.
    void saveThroughTheWindow()
    {
        QTemporaryDir dir;
        QFile(dir.filePath("plain")).open(QIODevice::WriteOnly);
        const QString keyFile = dir.filePath("keysets.ini");
        {
            QFile f(keyFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[default]\nfile_key = 00\n");
        }
        const QByteArray oldKeysets = qgetenv("TARVIK_KEYSETS");
        auto shipped = [] { SetActiveKeySets(LoadKeySetFile(TARVIK_SOURCE_DIR "/resources/keysets.ini")); };
        struct Case {
            const char* name;
            QString path;
            bool keySet1;
            std::function<void()> keySets;
            bool saved;
            QString reason; // in the box besides the file name
        };
        const std::vector<Case> cases = {
            {"saved", dir.filePath("card.rar"), false, shipped, true, {}},
            {"folder is a file", dir.filePath("plain/card.rar"), false, shipped, false,
             QStringLiteral("путь к папке указан неверно")},
            {"key set missing", dir.filePath("fresh.rar"), true,
             [&] {
                 qputenv("TARVIK_KEYSETS", keyFile.toUtf8());
                 SetActiveKeySets(LoadKeySets());
             },
             false, keyFile},
        };
        for (const Case& c : cases) {
            FakePcsc pcsc;
            Quiet(pcsc);
            TwoReaders(pcsc);
            c.keySets();
            TCardInfoDlg dlg;
            TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
            bool saved = !c.saved;
            RunReport(
                dlg, nullptr, "", [&] { saved = dlg.SaveExtendedInfo(c.path); }, c.keySet1);
            if (oldKeysets.isNull())
                qunsetenv("TARVIK_KEYSETS");
            else
                qputenv("TARVIK_KEYSETS", oldKeysets);
            shipped();
            QVERIFY2(saved == c.saved, c.name);
            QVERIFY2(!QGuiApplication::overrideCursor(), c.name);
            if (c.saved) {
                QVERIFY2(boxes.Caught().isEmpty(), qPrintable(boxes.Caught().value(0).text));
                QVERIFY(ReadFile(c.path).startsWith(QByteArray("Rar!\x1A\x07\x00", 7)));
                continue;
            }
            QCOMPARE(boxes.Caught().size(), 1);
            QVERIFY2(boxes.Caught()[0].text.startsWith(QStringLiteral("Не удалось сохранить файл «%1»: ").arg(c.path)),
                     qPrintable(boxes.Caught()[0].text));
            QVERIFY2(boxes.Caught()[0].text.contains(c.reason), qPrintable(boxes.Caught()[0].text));
            QCOMPARE(boxes.Caught()[0].title, QStringLiteral("Информация о носителе"));
            QCOMPARE(boxes.Caught()[0].icon, QMessageBox::Critical);
            QVERIFY(!QFile::exists(c.path));
        }
    }

    // Catches: the save dialog without the "card" name, the rar suffix or filter, or a cancel that
    // writes something.
    void saveDialog()
    {
        SetActiveKeySets(LoadKeySetFile(TARVIK_SOURCE_DIR "/resources/keysets.ini"));
        FakePcsc pcsc;
        Quiet(pcsc);
        TwoReaders(pcsc);
        QTemporaryDir dir;
        TCardInfoDlg dlg;
        QFileDialog* saveDialog = nullptr; // made at the first save
        auto* save = Child<QAction>(dlg, "MnSaveEx1");
        QVERIFY(save);
        QString name, suffix;
        QStringList filters;
        RunReport(dlg, nullptr, "", [&] {
            QTimer::singleShot(100, &dlg, [&] {
                saveDialog = Child<QFileDialog>(dlg, "SaveDialog1");
                QVERIFY(saveDialog && saveDialog->isVisible());
                saveDialog->setDirectory(dir.path());
                saveDialog->reject();
            });
            save->trigger();
            QTimer::singleShot(100, &dlg, [&] {
                auto* edit = saveDialog->findChild<QLineEdit*>("fileNameEdit");
                name = edit ? edit->text() : QString();
                suffix = saveDialog->defaultSuffix();
                filters = saveDialog->nameFilters();
                if (edit)
                    QTest::keyClick(edit, Qt::Key_Return);
            });
            save->trigger();
        });
        QCOMPARE(name, QStringLiteral("card"));
        QCOMPARE(suffix, QStringLiteral("rar"));
        QCOMPARE(filters, QStringList{"*.rar (*.rar)"});
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"card.rar"});
    }

    void saveDialogRefusesMissingFolder_data()
    {
        QTest::addColumn<QString>("typed");  // into the dialog's file-name field; relative to its folder
        QTest::addColumn<QString>("folder"); // the folder the notice names, relative to the dialog's folder
        QTest::newRow("folder missing") << "missing/card"
                                        << "missing";
        QTest::newRow("absolute, two levels missing") << "@/a/b/card.rar"
                                                      << "a/b";
        QTest::newRow("folder is a file") << "plain/card"
                                          << "plain";
    }

    // Catches: a name in a folder that does not exist accepted by the save dialog (the save then fails
    // after the dialog closed), the notice not in Russian or not naming the folder, or a user who can no
    // longer go on in the dialog with a good name.
    void saveDialogRefusesMissingFolder()
    {
        QFETCH(QString, typed);
        QFETCH(QString, folder);
        SetActiveKeySets(LoadKeySetFile(TARVIK_SOURCE_DIR "/resources/keysets.ini"));
        FakePcsc pcsc;
        Quiet(pcsc);
        TwoReaders(pcsc);
        QTemporaryDir dir;
        QFile(dir.filePath("plain")).open(QIODevice::WriteOnly);
        typed.replace(u'@', dir.path());
        TCardInfoDlg dlg;
        TModalCatcher boxes(TModalCatcher::TCatch::MessageBoxes);
        bool stayed = false;
        RunReport(dlg, nullptr, "", [&] {
            QTimer::singleShot(100, &dlg, [&] {
                auto* saveDialog = Child<QFileDialog>(dlg, "SaveDialog1"); // made at the first save
                QVERIFY(saveDialog && saveDialog->isVisible());
                saveDialog->setDirectory(dir.path());
                auto* edit = saveDialog->findChild<QLineEdit*>("fileNameEdit");
                QVERIFY(edit);
                // Typed as a user types, into the field that has the focus: without it Qt keeps every
                // entry that the path typed so far matched ("/", "/tmp", ...) selected, and those win.
                QVERIFY(QTest::qWaitForWindowActive(saveDialog));
                edit->setFocus();
                QTRY_VERIFY(edit->hasFocus());
                QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
                QTest::keyClicks(edit, typed);
                QTest::keyClick(edit, Qt::Key_Return);
                stayed = saveDialog->isVisible();
                QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
                QTest::keyClicks(edit, QStringLiteral("good"));
                QTest::keyClick(edit, Qt::Key_Return);
                if (saveDialog->isVisible())
                    saveDialog->reject();
            });
            Child<QAction>(dlg, "MnSaveEx1")->trigger();
        });
        QVERIFY(stayed);
        QCOMPARE(boxes.Caught().size(), 1);
        const QString notice =
            QDir::toNativeSeparators(QDir(dir.path()).filePath(folder))
            + QStringLiteral("\nКаталог не найден.\nПроверьте правильность указанного имени каталога.");
        QCOMPARE(boxes.Caught()[0].text, notice);
        QCOMPARE(boxes.Caught()[0].icon, QMessageBox::Warning);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
                 (QStringList{"good.rar", "plain"}));
    }

    // Catches: the terminal's archive (which has no About box) getting another VER line than the window's.
    void versionCaptionIsTheAboutBoxes()
    {
        QCOMPARE(QString::fromStdString(VersionCaption()), TAboutBox::VersionText());
    }
};

QTEST_MAIN(TestCardInfo)
#include "test_cardinfo.moc"
