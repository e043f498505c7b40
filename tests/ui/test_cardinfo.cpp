// The information window: the report's lines, copy, keyboard, and the support archive's content and
// save failures, against the fake PC/SC stack and the fake platform.
#include "generated/Version.h"
#include "ui/CardInfo.h"

#include "archive/DataStore.h"
#include "archive/KeySets.h"
#include "card/SupportedCard.h"
#include "fakes/FakePcsc.h"
#include "fakes/FakePlatform.h"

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
#include <QTimer>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <sys/resource.h>

namespace {

const char* const kReader = "Token Reader 0";
const char* const kOtherReader = "Virtual PCD 00 01";
const char* const kAtr = "3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 13 09";

// A family card whose answers the test sets; the identity and the connection still go through PC/SC.
class TScriptedCard : public TCardWithPin {
public:
    bool selectOk = true;
    int pin = 0x32, puk = 0xAA, cr = 255;
    int cntVersion = 3, cntSize = 4096;
    std::string model = "TX-742 (ГОСТ)";
    std::string tokenVersion = "RX-742F v1.25";
    bool throwInModel = false;
    int selectDataArea = 0;

    bool SelectApplication() override
    {
        if (!selectOk) {
            FLastResult = CARD_E_STATUS;
            FLastSW = 0x6A82;
        }
        return selectOk;
    }
    int GetPinTries() override { return pin; }
    int GetPukTries() override { return puk; }
    int GetResponseTries() override { return cr; }
    bool SelectDataArea() override
    {
        ++selectDataArea;
        return true;
    }
    bool GetContainerInfo(int& version, int& size, int& capacity) override
    {
        version = cntVersion;
        size = cntSize;
        capacity = 100;
        return true;
    }
    void GetModelName(std::string& name) override
    {
        if (throwInModel)
            throw std::runtime_error("Сбой обмена с носителем");
        name = model;
    }
    void GetTokenVersion(std::string& version) override { version = tokenVersion; }
    void ExportCardData(IEntrySink& store) override
    {
        const int e = store.OpenEntry("\\card\\f_0203_V3_2048.bin");
        store.AppendBytes(e, "\x01\x02\x03", 3);
    }
};

// Closes every message box that appears and keeps its text.
class MessageCatcher : public QObject {
public:
    QStringList texts;
    MessageCatcher()
    {
        connect(&FTimer, &QTimer::timeout, this, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    texts << box->text();
                    box->done(QMessageBox::Ok);
                }
            }
        });
        FTimer.start(20);
    }

private:
    QTimer FTimer;
};

QStringList Lines(const QString& report)
{
    QStringList l = report.split(QStringLiteral("\r\n"));
    if (!l.isEmpty() && l.last().isEmpty())
        l.removeLast();
    return l;
}

// Opens the window through Execute, waits for the report, runs `whileOpen`, closes it; returns the lines.
QStringList RunReport(TCardInfoDlg& dlg, TCardWithPin* card, const QString& type = QStringLiteral("TX-742"),
                      const std::function<void()>& whileOpen = {}, bool keySet1 = false)
{
    QStringList lines;
    QTimer poll;
    int ticks = 0;
    QObject::connect(&poll, &QTimer::timeout, &dlg, [&] {
        if (!dlg.isVisible() || QApplication::activeModalWidget() != &dlg)
            return;
        if (dlg.Mo1->toPlainText().isEmpty() && ++ticks < 300)
            return;
        poll.stop();
        lines = Lines(dlg.ReportText());
        if (whileOpen)
            whileOpen();
        if (dlg.isVisible())
            dlg.reject();
    });
    poll.start(10);
    dlg.Execute(card, keySet1, type);
    return lines;
}

QStringList SystemSection(const QStringList& readers)
{
    QStringList l{QString(), "-------- OS Info --------", "OS Version: 6.1 (x64) Debian GNU/Linux 12 (bookworm)",
                  "Remote Session: NO", "----- PC/SC Devices -----"};
    l += readers;
    l += QStringList{
        "-------- Modules --------",     "kmccnt.dll:          -",       "kmccnt03.dll:        6.1.7601.17514",
        "kmcdll.dll:          -",        "Qv742CryptokiD.dll:  2.0.0.0", "QvSW1CryptokiD.dll:  -",
        "QvC742d1.dll:        -",        "QvCngUa1.dll:        -",       "qvCspua1.dll:        1.2.3.4",
        "------- Services --------",     "SCardSvr:         running",    "CertPropSvc:      not installed",
        "ServiceKmc:       not running", "KmcServices:      unknown"};
    return l;
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestCardInfo : public QObject {
    Q_OBJECT

    FakePlatform os;
    std::unique_ptr<FakePlatformGuard> osGuard;

    void SetUpPlatform()
    {
        os = FakePlatform{};
        os.modules = {{"kmccnt03.dll", 0x0006'0001'1DB1'446Aull},
                      {"Qv742CryptokiD.dll", 0x0002'0000'0000'0000ull},
                      {"qvCspua1.dll", 0x0001'0002'0003'0004ull}};
        os.services = {{"SCardSvr", platform::ServiceState::Running},
                       {"ServiceKmc", platform::ServiceState::NotRunning},
                       {"KmcServices", platform::ServiceState::Unknown}};
        os.registry = {
            {"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvi Tokarix742 v1",
             {{"ATR", platform::REG_BINARY, {0x3B, 0xD5}},
              {"Crypto Provider", platform::REG_SZ, {'Q', 'v', ' ', 0xD0, 0xB0, 0}}}},
            {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\ScCertProp",
             {{"Logon", platform::REG_DWORD, {1, 0, 0, 0}}}},
        };
    }

    static void Quiet(FakePcsc& pcsc)
    {
        pcsc.SetFailureReporter([](const std::string& m) { qWarning("fake PC/SC: %s", m.c_str()); });
    }

    static void TwoReaders(FakePcsc& pcsc, bool withCard = true)
    {
        Quiet(pcsc);
        pcsc.AddReader(kReader);
        pcsc.AddReader(kOtherReader);
        if (withCard)
            pcsc.InsertCard(kReader, kAtr);
        pcsc.SetAttrib(kReader, pcsc::kAttrVendorIfdVersion, 0x01020304);
    }

private Q_SLOTS:
    void init()
    {
        SetUpPlatform();
        osGuard = std::make_unique<FakePlatformGuard>(os);
    }
    void cleanup() { osGuard.reset(); }

    // Catches: a card section line missing, out of order or worded differently for each way the card
    // section can end; the UID not reversed or not zero-filled on failure; the transaction left open.
    void reportCardSection()
    {
        struct Case {
            const char* name;
            std::function<std::unique_ptr<TCardWithPin>(FakePcsc&)> make;
            std::function<QStringList(TCardWithPin*)> expected;
        };
        const QStringList head{"-------- KmcInfo --------", QStringLiteral("RDR ") + kReader, "TPE TX-742",
                               "UID 0807060504030201"};
        auto scripted = [](std::function<void(TScriptedCard&)> tweak) {
            return [tweak](FakePcsc& pcsc) {
                pcsc.Expect("80 F6 00 00 08", "01 02 03 04 05 06 07 08 90 00");
                auto c = std::make_unique<TScriptedCard>();
                tweak(*c);
                c->SetReader(kReader);
                return std::unique_ptr<TCardWithPin>(std::move(c));
            };
        };
        const std::vector<Case> cases = {
            {"no card", [](FakePcsc&) { return std::unique_ptr<TCardWithPin>(); },
             [](TCardWithPin*) { return QStringList{"Носитель не подключен"}; }},
            {"plain card",
             [](FakePcsc& pcsc) {
                 pcsc.Expect("80 F6 00 00 08", "01 02 03 04 05 06 07 08 90 00");
                 auto c = std::make_unique<TCardWithPin>();
                 c->SetReader(kReader);
                 return c;
             },
             [head](TCardWithPin*) { return head + QStringList{"ORD <unknown card type>"}; }},
            {"connect failure",
             [](FakePcsc& pcsc) {
                 pcsc.RemoveCard(kReader);
                 auto c = std::make_unique<TScriptedCard>();
                 c->SetReader(kReader);
                 return std::unique_ptr<TCardWithPin>(std::move(c));
             },
             [](TCardWithPin* c) {
                 return QStringList{"Ошибка работы к носителем", QString::fromStdString(c->GetErrorText())};
             }},
            {"selection failure", scripted([](TScriptedCard& c) { c.selectOk = false; }),
             [head](TCardWithPin* c) {
                 return head
                        + QStringList{"ORD TX-742 (ГОСТ)", "MDL RX-742F v1.25",
                                      "Ошибка:  " + QString::fromStdString(c->GetErrorText())};
             }},
            {"full report", scripted([](TScriptedCard&) {}),
             [head](TCardWithPin*) {
                 return head + QStringList{"ORD TX-742 (ГОСТ)", "MDL RX-742F v1.25", "PIN 2/3",
                                           "PUK 10/10",         "CR  15/15",         "CNT V3 Sz=4096"};
             }},
            {"failed and odd values", scripted([](TScriptedCard& c) {
                 c.tokenVersion.clear();
                 c.pin = -1;
                 c.puk = -2;
                 c.cr = 0;
                 c.cntVersion = 7;
                 c.cntSize = -1;
             }),
             [head](TCardWithPin*) {
                 return head + QStringList{"ORD TX-742 (ГОСТ)", "MDL -", "PIN -", "PUK -", "CR  0/0", "CNT -"};
             }},
        };
        for (const Case& c : cases) {
            FakePcsc pcsc;
            TwoReaders(pcsc);
            TCardInfoDlg dlg;
            auto card = c.make(pcsc);
            const QStringList lines = RunReport(dlg, card.get());
            const QStringList expected = c.expected(card.get()) + SystemSection({kReader, kOtherReader});
            QVERIFY2(lines == expected, qPrintable(QStringLiteral("%1:\n%2").arg(c.name, lines.join('\n'))));
            QCOMPARE(pcsc.TransactionsBegun(), pcsc.TransactionsEnded());
            QVERIFY2(pcsc.Failures().empty(), c.name);
        }
    }

    // Catches: a failed identity read shown with stale or random bytes instead of sixteen zeros.
    void uidReadFailureShowsZeros()
    {
        FakePcsc pcsc;
        TwoReaders(pcsc);
        pcsc.Expect("80 F6 00 00 08", "6D 00");
        TScriptedCard card;
        card.SetReader(kReader);
        TCardInfoDlg dlg;
        QCOMPARE(RunReport(dlg, &card).at(3), QStringLiteral("UID 0000000000000000"));
    }

    // Catches: an exception from the card leaving the transaction open or swallowed silently; the
    // system section or the caret reset done after it anyway.
    void exceptionInCardSection()
    {
        FakePcsc pcsc;
        TwoReaders(pcsc);
        pcsc.Expect("80 F6 00 00 08", "01 02 03 04 05 06 07 08 90 00");
        TScriptedCard card;
        card.throwInModel = true;
        card.SetReader(kReader);
        TCardInfoDlg dlg;
        MessageCatcher boxes;
        const QStringList lines = RunReport(dlg, &card);
        QCOMPARE(lines, (QStringList{"-------- KmcInfo --------", QStringLiteral("RDR ") + kReader, "TPE TX-742",
                                     "UID 0807060504030201"}));
        QCOMPARE(boxes.texts, QStringList{"Сбой обмена с носителем"});
        QCOMPARE(pcsc.TransactionsBegun(), 1);
        QCOMPARE(pcsc.TransactionsEnded(), 1);
    }

    // Catches: the remaining and maximum nibbles swapped, a negative value formatted as a number.
    void formatTries()
    {
        const std::vector<std::pair<int, const char*>> cases = {{0x32, "2/3"},  {255, "15/15"}, {0, "0/0"},
                                                                {0x0F, "15/0"}, {-1, "-"},      {-2, "-"}};
        for (const auto& [value, text] : cases)
            QCOMPARE(TCardInfoDlg::FormatTries(value), QString::fromLatin1(text));
    }

    // Catches: the archive's version taken from the wrong part of the About box's caption.
    void versionFromCaption()
    {
        const std::vector<std::pair<const char*, const char*>> cases = {
            {"Version 2.09", "2.09"}, {"  Version 2.09  ", "2.09"}, {"2.09", "2.09"}, {"a b 3.1", "3.1"}, {"", ""}};
        for (const auto& [caption, version] : cases)
            QCOMPARE(TCardInfoDlg::VersionFromCaption(caption), QString::fromLatin1(version));
    }

    // Catches: padding applied to long names or counted wrongly, a missing module or service manager
    // shown as anything but "-" / "unknown".
    void moduleAndServicePadding()
    {
        os.modules["abcdefghijklmnopqrs"] = 0x0001'0002'0003'0004ull; // 19 characters
        os.modules["abcdefghijklmnopq"] = 0;                          // 17 characters
        QCOMPARE(TCardInfoDlg::ModuleLine("abcdefghijklmnopqrs"), QStringLiteral("abcdefghijklmnopqrs: 1.2.3.4"));
        QCOMPARE(TCardInfoDlg::ModuleLine("abcdefghijklmnopq"), QStringLiteral("abcdefghijklmnopq:   0.0.0.0"));
        QCOMPARE(TCardInfoDlg::ModuleLine("missing.dll"), QStringLiteral("missing.dll:         -"));
        QCOMPARE(TCardInfoDlg::ServiceLine("abcdefghijklmnop"), QStringLiteral("abcdefghijklmnop: not installed"));
        QCOMPARE(TCardInfoDlg::ServiceLine("abcdefghijklmnopq"), QStringLiteral("abcdefghijklmnopq: not installed"));
        os.serviceManager = false;
        QCOMPARE(TCardInfoDlg::ServiceLine("SCardSvr"), QStringLiteral("SCardSvr:         unknown"));
    }

    // Catches: the version line's parts (R2, x86, empty service pack) or the session word wrong, a
    // reader line invented when PC/SC has no reader.
    void systemSectionVariants()
    {
        FakePcsc pcsc;
        Quiet(pcsc);
        os.osVersion = {5, 4, ""};
        os.serverR2 = true;
        os.wow64 = false;
        os.remoteSession = true;
        TCardInfoDlg dlg;
        const QStringList lines = RunReport(dlg, nullptr);
        QCOMPARE(lines.mid(0, 7), (QStringList{"Носитель не подключен", QString(), "-------- OS Info --------",
                                               "OS Version: 5.4 R2 (x86) ", "Remote Session: YES",
                                               "----- PC/SC Devices -----", "-------- Modules --------"}));
    }

    // Catches: the clipboard text joined with bare LF or missing the last line end, the hourglass left on.
    void copyToClipboard()
    {
        FakePcsc pcsc;
        TwoReaders(pcsc);
        TCardInfoDlg dlg;
        QString copied, shown;
        RunReport(dlg, nullptr, "", [&] {
            shown = dlg.ReportText();
            dlg.MnCopy1->trigger();
            copied = QGuiApplication::clipboard()->text();
        });
        QCOMPARE(copied, shown);
        QVERIFY(copied.startsWith(QStringLiteral("Носитель не подключен\r\n\r\n-------- OS Info --------\r\n")));
        QVERIFY(copied.endsWith(QStringLiteral("KmcServices:      unknown\r\n")));
        QTRY_VERIFY(!QGuiApplication::overrideCursor());
    }

    // Catches: Esc or the button not closing with Cancel, focus not on the report, a second showing that
    // keeps the previous report instead of building it anew.
    void closingAndReopening()
    {
        FakePcsc pcsc;
        TwoReaders(pcsc);
        pcsc.Expect("80 F6 00 00 08", "01 02 03 04 05 06 07 08 90 00");
        TScriptedCard card;
        card.SetReader(kReader);
        TCardInfoDlg dlg;
        QVERIFY(dlg.CancelBtn->isDefault());
        QCOMPARE(dlg.size(), QSize(377, 260));
        int result = -1;
        bool focused = false;
        QTimer::singleShot(100, &dlg, [&] {
            focused = QTest::qWaitFor([&] { return dlg.Mo1->hasFocus(); }, 3000);
            QTest::keyClick(dlg.Mo1, Qt::Key_Escape);
        });
        result = dlg.Execute(&card, false, "TX-742");
        QCOMPARE(result, int(QDialog::Rejected));
        QVERIFY(focused);

        // Enter in the report presses the default button.
        QTimer::singleShot(200, &dlg, [&] { QTest::keyClick(dlg.Mo1, Qt::Key_Return); });
        QTimer::singleShot(5000, &dlg, [&] { dlg.done(42); }); // Enter did nothing
        QCOMPARE(dlg.Execute(nullptr, false, ""), int(QDialog::Rejected));

        QTimer::singleShot(200, &dlg, [&] { dlg.CancelBtn->click(); });
        QCOMPARE(dlg.Execute(nullptr, false, ""), int(QDialog::Rejected));
        QCOMPARE(Lines(dlg.ReportText()).first(), QStringLiteral("Носитель не подключен"));
    }

    // Catches: the context menu unreachable without a mouse (menu key, Shift+F10) or opened twice.
    void contextMenuFromKeyboard()
    {
        FakePcsc pcsc;
        TwoReaders(pcsc);
        TCardInfoDlg dlg;
        int shownByMenuKey = 0, shownByShiftF10 = 0;
        RunReport(dlg, nullptr, "", [&] {
            int* counter = &shownByMenuKey;
            QObject::connect(dlg.Mn1, &QMenu::aboutToShow, [&counter] { ++*counter; });
            auto closeMenu = [&] {
                QTimer::singleShot(50, dlg.Mn1, [&] {
                    QVERIFY(dlg.Mn1->isVisible());
                    dlg.Mn1->close();
                });
            };
            closeMenu();
            QTest::keyClick(dlg.Mo1, Qt::Key_Menu);
            QTest::qWait(100);
            counter = &shownByShiftF10;
            closeMenu();
            QTest::keyClick(dlg.Mo1, Qt::Key_F10, Qt::ShiftModifier);
            QTest::qWait(100);
        });
        QCOMPARE(shownByMenuKey, 1);
        QCOMPARE(shownByShiftF10, 1);
    }

    // Catches: info.txt without its VER/ATR/IFD lines or not in code page 1251, card or registry entries
    // missing or misnamed, ATR/IFD lines written without a card.
    void archiveContent()
    {
        FakePcsc pcsc;
        TwoReaders(pcsc);
        pcsc.Expect("80 F6 00 00 08", "01 02 03 04 05 06 07 08 90 00");
        TScriptedCard card;
        card.SetReader(kReader);
        TCardInfoDlg dlg;
        std::vector<TDataStoreSlot> withCard, afterRemoval, noCard;
        QString report;
        RunReport(dlg, &card, "TX-742", [&] {
            report = dlg.ReportText();
            TRarDataStore a;
            dlg.FillExtendedInfo(a);
            withCard = a.Entries();
            pcsc.RemoveCard(kReader);
            TRarDataStore b;
            dlg.FillExtendedInfo(b);
            afterRemoval = b.Entries();
        });
        RunReport(dlg, nullptr, "", [&] {
            TRarDataStore c;
            dlg.FillExtendedInfo(c);
            noCard = c.Entries();
        });

        auto names = [](const std::vector<TDataStoreSlot>& e) {
            QStringList n;
            for (const auto& s : e)
                n << QString::fromStdString(s.name);
            n.sort();
            return n;
        };
        auto info = [](const std::vector<TDataStoreSlot>& e) {
            for (const auto& s : e)
                if (s.name == "info.txt")
                    return QByteArray(reinterpret_cast<const char*>(s.data.data()), int(s.data.size()));
            return QByteArray();
        };
        const QStringList reg{"reg\\Quorvi Tokarix742 v1.txt", "reg\\ScCertProp.txt"};
        QCOMPARE(names(withCard), (QStringList{"card\\f_0203_V3_2048.bin", "info.txt"} + reg));
        QCOMPARE(names(noCard), (QStringList{"info.txt"} + reg));

        const QByteArray kVer = QByteArray("VER = ") + kTarvikVersion;
        const QByteArray cp1251Report = QByteArray::fromStdString(Utf8ToCp1251(report.toStdString()));
        QVERIFY(cp1251Report.contains("\xCE\xD0\xC4 TX-742 (\xC3\xCE\xD1\xD2)") == false); // ORD stays ASCII
        QVERIFY(cp1251Report.contains("TX-742 (\xC3\xCE\xD1\xD2)"));
        QCOMPARE(info(withCard), kVer + "\r\nATR = 3BD518FF8191FE1FC38073C8211309\r\nIFD = 1.2.3.4\r\n" + cp1251Report);
        QVERIFY(info(afterRemoval).startsWith(kVer + "\r\nATR = \r\nIFD = "));
        QVERIFY(info(noCard).startsWith(kVer + "\r\n\xCD\xEE\xF1\xE8\xF2\xE5\xEB\xFC"));
        for (const auto& s : withCard) {
            if (s.name == "reg\\Quorvi Tokarix742 v1.txt")
                QCOMPARE(QByteArray(reinterpret_cast<const char*>(s.data.data()), int(s.data.size())),
                         QByteArray("[HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvi Tokarix742 "
                                    "v1]\r\n\"ATR\"= 3B D5\r\n\"Crypto Provider\"=\"Qv \xE0\"\r\n"));
        }
    }

    // Catches: an ATR longer than the presence query's buffer written as an empty or stale line.
    void longAtrComesFromTheConnection()
    {
        FakePcsc pcsc;
        Quiet(pcsc);
        pcsc.AddReader(kReader);
        fake::Bytes atr(33);
        for (int i = 0; i < 33; ++i)
            atr[i] = static_cast<std::uint8_t>(0x3B + i);
        pcsc.InsertCard(kReader, atr);
        pcsc.Expect("80 F6 00 00 08", "01 02 03 04 05 06 07 08 90 00");
        TScriptedCard card;
        card.SetReader(kReader);
        TCardInfoDlg dlg;
        QByteArray info;
        RunReport(dlg, &card, "TX-742", [&] {
            TRarDataStore store;
            dlg.FillExtendedInfo(store);
            for (const auto& e : store.Entries())
                if (e.name == "info.txt")
                    info = QByteArray(reinterpret_cast<const char*>(e.data.data()), int(e.data.size()));
        });
        QCOMPARE(info.split('\r').at(1),
                 "\nATR = " + QByteArray(reinterpret_cast<const char*>(atr.data()), 33).toHex().toUpper());
    }

    // Catches: a save that does not produce an encrypted archive, or fails on a fresh file name.
    void saveWritesEncryptedArchive()
    {
        SetActiveKeySets(LoadKeySetFile(TARVIK_SOURCE_DIR "/resources/keysets.ini"));
        FakePcsc pcsc;
        TwoReaders(pcsc);
        QTemporaryDir dir;
        const QString path = dir.filePath("card.rar");
        TCardInfoDlg dlg;
        bool saved = false;
        MessageCatcher boxes;
        RunReport(dlg, nullptr, "", [&] { saved = dlg.SaveExtendedInfo(path); });
        QVERIFY(saved);
        QVERIFY(boxes.texts.isEmpty());
        const QByteArray bytes = ReadFile(path);
        QVERIFY(bytes.startsWith(QByteArray("Rar!\x1A\x07\x00", 7)));
        QVERIFY(!bytes.contains("info.txt")); // headers are encrypted
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    // Catches: a failed save reported as success or silently, an existing archive damaged by a failed
    // write, temporary files left behind, a missing key set noticed only after the card was read.
    void saveFailures()
    {
        FakePcsc pcsc;
        TwoReaders(pcsc);
        QTemporaryDir dir;
        TCardInfoDlg dlg;
        MessageCatcher boxes;

        // The parent of the target is a file.
        QFile(dir.filePath("plain")).open(QIODevice::WriteOnly);
        const QString underFile = dir.filePath("plain/card.rar");
        // An existing archive and a file size limit that the new one exceeds (root ignores folder rights,
        // but not this).
        const QString existing = dir.filePath("old.rar");
        {
            QFile f(existing);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(64, 'o'));
        }
        SetActiveKeySets(LoadKeySetFile(TARVIK_SOURCE_DIR "/resources/keysets.ini"));
        bool underFileSaved = true, limitedSaved = true, noKeySaved = true;
        RunReport(dlg, nullptr, "", [&] {
            underFileSaved = dlg.SaveExtendedInfo(underFile);
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit old{};
            getrlimit(RLIMIT_FSIZE, &old);
            rlimit small = old;
            small.rlim_cur = 200;
            setrlimit(RLIMIT_FSIZE, &small);
            limitedSaved = dlg.SaveExtendedInfo(existing);
            setrlimit(RLIMIT_FSIZE, &old);
        });
        QVERIFY(!underFileSaved);
        QVERIFY(!limitedSaved);
        QCOMPARE(ReadFile(existing), QByteArray(64, 'o'));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"old.rar", "plain"}));
        QVERIFY2(boxes.texts[1].contains("File too large") || boxes.texts[1].contains("слишком"),
                 qPrintable(boxes.texts[1]));
        QCOMPARE(boxes.texts.size(), 2);
        QVERIFY(boxes.texts[0].contains(underFile));
        QVERIFY(boxes.texts[1].contains(existing));
        QVERIFY(boxes.texts[1].size() > existing.size() + 30); // and a reason

        // Key set "1" missing from the configuration: nothing is written, the message names the file.
        const QString keyFile = dir.filePath("keysets.ini");
        {
            QFile f(keyFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[default]\nfile_key = 00\n");
        }
        const QByteArray oldKeysets = qgetenv("TARVIK_KEYSETS");
        qputenv("TARVIK_KEYSETS", keyFile.toUtf8());
        SetActiveKeySets(LoadKeySets());
        boxes.texts.clear();
        const QString fresh = dir.filePath("fresh.rar");
        RunReport(
            dlg, nullptr, "", [&] { noKeySaved = dlg.SaveExtendedInfo(fresh); }, true);
        QVERIFY(!noKeySaved);
        QVERIFY(!QFile::exists(fresh));
        QCOMPARE(boxes.texts.size(), 1);
        QVERIFY2(boxes.texts[0].contains(keyFile), qPrintable(boxes.texts[0]));
        if (oldKeysets.isNull())
            qunsetenv("TARVIK_KEYSETS");
        else
            qputenv("TARVIK_KEYSETS", oldKeysets);
        SetActiveKeySets(LoadKeySetFile(TARVIK_SOURCE_DIR "/resources/keysets.ini"));
    }

    // Catches: the save dialog without the "card" name, the rar suffix or filter, or a cancel that
    // writes something.
    void saveDialog()
    {
        SetActiveKeySets(LoadKeySetFile(TARVIK_SOURCE_DIR "/resources/keysets.ini"));
        FakePcsc pcsc;
        TwoReaders(pcsc);
        QTemporaryDir dir;
        TCardInfoDlg dlg;
        dlg.SaveDialog1->setDirectory(dir.path());
        QString name, suffix;
        QStringList filters;
        RunReport(dlg, nullptr, "", [&] {
            QTimer::singleShot(100, &dlg, [&] {
                QVERIFY(dlg.SaveDialog1->isVisible());
                dlg.SaveDialog1->reject();
            });
            dlg.MnSaveEx1->trigger();
            QTimer::singleShot(100, &dlg, [&] {
                auto* edit = dlg.SaveDialog1->findChild<QLineEdit*>("fileNameEdit");
                name = edit ? edit->text() : QString();
                suffix = dlg.SaveDialog1->defaultSuffix();
                filters = dlg.SaveDialog1->nameFilters();
                if (edit)
                    QTest::keyClick(edit, Qt::Key_Return);
            });
            dlg.MnSaveEx1->trigger();
        });
        QCOMPARE(name, QStringLiteral("card"));
        QCOMPARE(suffix, QStringLiteral("rar"));
        QCOMPARE(filters, QStringList{"*.rar (*.rar)"});
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"card.rar"});
    }
};

QTEST_MAIN(TestCardInfo)
#include "test_cardinfo.moc"
