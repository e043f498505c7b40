// The main window against the fake PC/SC stack and a fake keyboard: the status display, the switches,
// the presence poll and hotplug, and the card actions with their pre-checks.
#include "card/SupportedCard.h"
#include "fakes/FakePcsc.h"
#include "fakes/FakePlatform.h"
#include "support/BlockingPcsc.h"
#include "support/FakeKeyboard.h"
#include "support/MainWindow.h"
#include "support/ModalCatcher.h"
#include "support/TokenRig.h"
#include "ui/About1.h"
#include "ui/CardInfo.h"
#include "ui/CardWorker.h"
#include "ui/HelpForm.h"
#include "ui/Hotplug.h"
#include "ui/MainPt.h"
#include "ui/PinChange.h"
#include "ui/PinUnblock.h"
#include "ui/PinUnblockCR.h"
#include "ui/PukChange.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <typeinfo>

namespace {

const char* const kReaderA = "Reader A";
const char* const kReaderB = "Reader B";
const char* const kAtr742 = "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42";
const char* const kAtrKeyboxV2 = "3B B7 18 00 81 31 70 43 10 4B 42 4F 58 56 32 01";
const char* const kAtrKeyboxV4 = "3B B7 18 00 81 31 70 43 10 4B 42 4F 58 56 34 01";
const char* const kAtrUnknown = "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A";
const QString kNoCard = QStringLiteral("<носитель не подключен>");
const QString kUnknown = QStringLiteral("<носитель не опознан>");

// A token's tries counters as the fake card answers them; -1 makes the query fail.
struct Counters {
    int pin = 0x33;
    int puk = 0x33;
    int cr = 0;
};

void Simulate(FakePcsc& pcsc, const std::string& reader, const std::shared_ptr<Counters>& counters)
{
    pcsc.SetCardHandler(reader, [counters](const fake::Bytes& cmd) -> fake::Bytes {
        if (cmd.size() >= 4 && cmd[0] == 0x80 && cmd[1] == 0xF2 && cmd[2] == 0x00) {
            const int value = cmd[3] == 0x05 ? counters->pin : cmd[3] == 0x06 ? counters->puk : counters->cr;
            if (value < 0)
                return {0x6A, 0x88};
            return {static_cast<std::uint8_t>(value), 0x90, 0x00};
        }
        return {0x90, 0x00}; // selections and anything else succeed
    });
}

using Dialog = int; // TForm1::TCardDialog as an int, for tables

// The main window with its dialog calls recorded instead of run.
class TestForm : public TSettledForm {
public:
    struct Call {
        Dialog which = -1; // -1: the information dialog
        bool card = false;
        bool showCheckNumbers = false;
        bool keySet1 = false;
        QString typeText;
        std::string cardClass;
        std::string reader;
        int padByte = -1;
        bool raiseOnError = true;
    };
    static constexpr Dialog PinChange = int(TCardDialog::PinChange);
    static constexpr Dialog PukChange = int(TCardDialog::PukChange);
    static constexpr Dialog PinUnblock = int(TCardDialog::PinUnblock);
    static constexpr Dialog PinUnblockCr = int(TCardDialog::PinUnblockCr);

    std::vector<Call> calls;
    std::function<void()> duringDialog; // runs while the "dialog" is open

protected:
    void ExecuteCardDialog(TCardDialog Which, std::shared_ptr<TCardWithPin> Card, bool ShowCheckNumbers) override
    {
        Call call;
        call.which = int(Which);
        Record(call, Card.get());
        call.showCheckNumbers = ShowCheckNumbers;
        calls.push_back(call);
        if (duringDialog)
            duringDialog();
    }
    void ExecuteInfoDialog(std::shared_ptr<TCardWithPin> Card, bool KeySet1, const QString& TypeText) override
    {
        Call call;
        Record(call, Card.get());
        call.keySet1 = KeySet1;
        call.typeText = TypeText;
        calls.push_back(call);
        if (duringDialog)
            duringDialog();
    }

private:
    void Record(Call& call, TCardWithPin* card)
    {
        call.card = card != nullptr;
        if (card) {
            call.cardClass = typeid(*card).name();
            call.reader = card->FReaderName;
            call.padByte = card->PadByte();
            call.raiseOnError = card->FRaiseOnError;
        }
    }
};

// The presence queries and listings so far: each makes a PC/SC context.
int Contexts(const FakePcsc& pcsc) { return pcsc.Calls(FakePcsc::Call::EstablishContext); }

// Another program holding a token exclusively, until released.
class TOtherProgram {
public:
    TOtherProgram(FakePcsc& pcsc, const std::string& reader) : FPcsc(pcsc)
    {
        std::uint32_t protocol = 0;
        FPcsc.EstablishContext(pcsc::kScopeUser, FContext);
        if (FPcsc.Connect(FContext, reader, pcsc::kShareExclusive, pcsc::kProtocolT0OrT1, FCard, protocol)
            != pcsc::kSuccess)
            qFatal("the other program could not take the token");
    }
    ~TOtherProgram() { Release(); }
    void Release()
    {
        if (FContext != 0)
            FPcsc.ReleaseContext(FContext); // with its handle, as pcsc-lite does for a program that ends
        FContext = 0;
    }

private:
    FakePcsc& FPcsc;
    pcsc::Context FContext = 0;
    pcsc::Handle FCard = 0;
};

// What the watcher posts, delivered by hand so that a test sees the window's part alone.
void PostDeviceChange(TForm1& form) { QCoreApplication::postEvent(&form, new QEvent(THotplugWatcher::EventType())); }
void PostReaderChange(TForm1& form, const char* reader, bool present, bool swapped)
{
    QCoreApplication::postEvent(&form, new TReaderEvent(QString::fromLatin1(reader), present, swapped));
}

} // namespace

Q_DECLARE_METATYPE(std::string)

class TestMainwin : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { TForm1::SetCommandLine({}); }

    // Catches: wrong wording of the counters (Russian plural forms, "осталась"/"осталось", the
    // special values) or a remaining/maximum mix-up.
    void TriesText_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("33") << 0x33 << "3 попытки";
        QTest::newRow("32") << 0x32 << "2 попытки осталось";
        QTest::newRow("A1") << 0xA1 << "1 попытка осталась";
        QTest::newRow("31") << 0x31 << "1 попытка осталась";
        QTest::newRow("11") << 0x11 << "1 попытка";
        QTest::newRow("55") << 0x55 << "5 попыток";
        QTest::newRow("AF") << 0xAF << "15 попыток осталось";
        QTest::newRow("54") << 0x54 << "4 попытки осталось";
        QTest::newRow("A0 blocked") << 0xA0 << "заблокирован";
        QTest::newRow("0 not active") << 0 << "не активен";
        QTest::newRow("FF no limit") << 0xFF << "без ограничений";
        QTest::newRow("query failed") << -1 << "-";
        QTest::newRow("being read") << -2 << "...";
    }
    void TriesText()
    {
        QFETCH(int, value);
        QFETCH(QString, text);
        QCOMPARE(TForm1::TriesText(value), text);
    }

    // Catches: a display state showing the wrong texts, counters read from a token the window cannot
    // drive, actions left enabled without a drivable token, or a failed read disabling them.
    void DisplayStates_data()
    {
        QTest::addColumn<QString>("atr"); // empty: no token; "-": no reader at all
        QTest::addColumn<int>("pin");
        QTest::addColumn<int>("puk");
        QTest::addColumn<int>("cr");
        QTest::addColumn<bool>("connectFails");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("pinText");
        QTest::addColumn<QString>("pukText");
        QTest::addColumn<bool>("actions");

        QTest::newRow("no reader") << "-" << 0 << 0 << 0 << false << kNoCard << "-"
                                   << "-" << false;
        QTest::newRow("no token") << "" << 0 << 0 << 0 << false << kNoCard << "-"
                                  << "-" << false;
        // Delivered without its bytes (longer than the presence query's buffer): present, not recognisable.
        QTest::newRow("ATR of 33 bytes") << QString(kAtr742) + QStringLiteral(" 00").repeated(17) << 0x33 << 0x33 << 0
                                         << false << kUnknown << "-"
                                         << "-" << false;
        QTest::newRow("unrecognised") << kAtrUnknown << 0x33 << 0x33 << 0 << false << kUnknown << "-"
                                      << "-" << false;
        QTest::newRow("TX-742") << kAtr742 << 0x32 << 0x33 << 0 << false << "TX-742"
                                << "2 попытки осталось"
                                << "3 попытки" << true;
        QTest::newRow("unblock code not active") << kAtr742 << 0x31 << 0 << 0 << false << "TX-742"
                                                 << "1 попытка осталась"
                                                 << "не активен" << true;
        QTest::newRow("challenge-response") << kAtr742 << 0x33 << 0x33 << 0x35 << false << "TX-742"
                                            << "3 попытки"
                                            << "административный" << true;
        QTest::newRow("no limit") << kAtrKeyboxV2 << 0xFF << 0xA0 << 0 << false << "Keybox V2"
                                  << "без ограничений"
                                  << "заблокирован" << true;
        QTest::newRow("Keybox V4") << kAtrKeyboxV4 << 0x33 << 0x33 << 0 << false << "Keybox V4"
                                   << "-"
                                   << "-" << false;
        QTest::newRow("counter queries fail") << kAtr742 << -1 << -1 << -1 << false << "TX-742"
                                              << "-"
                                              << "-" << true;
        QTest::newRow("connect fails") << kAtr742 << 0x33 << 0x33 << 0 << true << "TX-742"
                                       << "-"
                                       << "-" << true;
    }
    void DisplayStates()
    {
        QFETCH(QString, atr);
        QFETCH(int, pin);
        QFETCH(int, puk);
        QFETCH(int, cr);
        QFETCH(bool, connectFails);
        QFETCH(QString, type);
        QFETCH(QString, pinText);
        QFETCH(QString, pukText);
        QFETCH(bool, actions);

        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        if (atr != QLatin1String("-"))
            pcsc.AddReader(kReaderA);
        if (!atr.isEmpty() && atr != QLatin1String("-")) {
            pcsc.InsertCard(kReaderA, atr.toStdString());
            Simulate(pcsc, kReaderA, std::make_shared<Counters>(Counters{pin, puk, cr}));
        }
        if (connectFails)
            pcsc.FailAlways(FakePcsc::Call::Connect, pcsc::kESharingViolation);

        TestForm form;
        QCOMPARE(StatusShown(form).type, QStringLiteral("-")); // initial state until the first refresh
        QVERIFY(ShowAndSettle(form));
        const TStatusTexts shown = StatusShown(form);
        QCOMPARE(shown.type, type);
        QCOMPARE(shown.pin, pinText);
        QCOMPARE(shown.puk, pukText);
        QCOMPARE(ActionsEnabled(form), actions ? 1 : 0);
        // Value labels are read out with their captions.
        QCOMPARE(Named<QLabel>(form, "LbPin").accessibleName(), QStringLiteral("ПИН-код: ") + pinText);
        QCOMPARE(pcsc.OpenContexts(), 0);
        QCOMPARE(pcsc.OpenHandles(), 0);
    }

    // Catches: a token replaced by another that is still shown, offered or handed to card information
    // as the earlier token's family (a type code or name left from before).
    void TokenReplaced_data()
    {
        QTest::addColumn<QString>("atr");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("pinText");
        QTest::addColumn<bool>("actions");
        QTest::addColumn<std::string>("cardClass");
        QTest::newRow("by an unrecognised one")
            << kAtrUnknown << kUnknown << "-" << false << std::string(typeid(TCardWithPin).name());
        QTest::newRow("by another family") << kAtrKeyboxV2 << "Keybox V2"
                                           << "3 попытки" << true << std::string(typeid(TCardKeyboxV2).name());
    }
    void TokenReplaced()
    {
        QFETCH(QString, atr);
        QFETCH(QString, type);
        QFETCH(QString, pinText);
        QFETCH(bool, actions);
        QFETCH(std::string, cardClass);
        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.AddReader(kReaderA);
        pcsc.InsertCard(kReaderA, kAtr742);
        Simulate(pcsc, kReaderA, std::make_shared<Counters>());
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        QCOMPARE(StatusShown(form).type, QStringLiteral("TX-742"));
        // Swapped within one poll interval, which the poll does not see; read when the user chooses the
        // reader again.
        pcsc.RemoveCard(kReaderA);
        pcsc.InsertCard(kReaderA, atr.toStdString());
        auto& readers = Named<QComboBox>(form, "CbDev");
        Q_EMIT readers.activated(readers.currentIndex());
        QCOMPARE(StatusShown(form).type, type);
        QCOMPARE(StatusShown(form).pin, pinText);
        QCOMPARE(ActionsEnabled(form), actions ? 1 : 0);

        Activate(form, "N5");
        QCOMPARE(int(form.calls.size()), 1);
        QCOMPARE(form.calls.front().cardClass, cardClass);
        QCOMPARE(form.calls.front().typeText, type);
    }

    // Catches: switch parsing that accepts longer words, misses "/" or upper case, or looks at the
    // program name.
    void HasSwitch_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("present");
        QTest::newRow("-a") << QStringList{"-a"} << "-a" << true;
        QTest::newRow("/A") << QStringList{"/A"} << "-a" << true;
        QTest::newRow("among others") << QStringList{"x", "-s", "/c"} << "-c" << true;
        QTest::newRow("/?") << QStringList{"/?"} << "-?" << true;
        QTest::newRow("longer word") << QStringList{"-ab"} << "-a" << false;
        QTest::newRow("no prefix") << QStringList{"a"} << "-a" << false;
        QTest::newRow("double dash") << QStringList{"--a"} << "-a" << false;
        QTest::newRow("other switch") << QStringList{"-1"} << "-c" << false;
    }
    void HasSwitch()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, name);
        QFETCH(bool, present);
        TForm1::SetCommandLine(args);
        QCOMPARE(TForm1::HasSwitch(name), present);
    }

    // Catches: "-?" that shows more than the help box, a wrong text or title, or lets the program go on.
    void HelpSwitchShowsOnlyTheHelpBox()
    {
        FakePcsc pcsc;
        TForm1::SetCommandLine({"/?"});
        TModalCatcher catcher;
        TestForm form;
        QCOMPARE(catcher.Caught().size(), 1);
        const TCaughtModal& box = catcher.Caught().first();
        QCOMPARE(box.className, QStringLiteral("QMessageBox"));
        QCOMPARE(box.title, QStringLiteral("Управление ПИН-кодом"));
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.text, QStringLiteral("Параметры командной строки:\n/c - отображать контрольное число\n"
                                          "/a - первое активное устройство\n/s - специальный режим выравнивания\n"));
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(form.QuitRequested());
        QVERIFY(!form.isVisible());
        QCOMPARE(pcsc.Calls(FakePcsc::Call::ListReaders), 0);
    }

    // Catches: "-a" ignored, picking the first reader instead of the first with a token, or a
    // selection by program that does not get read.
    void AutoSwitchSelectsTheFirstReaderWithAToken_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("reader");
        QTest::addColumn<QString>("type");
        QTest::newRow("-a") << QStringList{"-a"} << kReaderB << "TX-742";
        QTest::newRow("without") << QStringList{} << kReaderA << kNoCard;
    }
    void AutoSwitchSelectsTheFirstReaderWithAToken()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, reader);
        QFETCH(QString, type);
        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.AddReader(kReaderA);
        pcsc.AddReader(kReaderB);
        pcsc.InsertCard(kReaderB, kAtr742);
        Simulate(pcsc, kReaderB, std::make_shared<Counters>());
        TForm1::SetCommandLine(args);
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        QCOMPARE(Named<QComboBox>(form, "CbDev").currentText(), reader);
        QCOMPARE(StatusShown(form).type, type);
    }

    // Catches: a poll that misses insertion or removal, or re-reads the token on every tick.
    void PollFollowsTheToken()
    {
        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.AddReader(kReaderA);
        Simulate(pcsc, kReaderA, std::make_shared<Counters>());
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        QCOMPARE(StatusShown(form).type, kNoCard);

        pcsc.InsertCard(kReaderA, kAtr742);
        QTRY_COMPARE(StatusShown(form).type, QStringLiteral("TX-742"));
        QTRY_COMPARE(StatusShown(form).pin, QStringLiteral("3 попытки"));
        QCOMPARE(ActionsEnabled(form), 1);
        const int connects = int(pcsc.Connects().size());
        QTest::qWait(1200); // two poll ticks with the token still there
        QCOMPARE(int(pcsc.Connects().size()), connects);

        pcsc.RemoveCard(kReaderA);
        QTRY_COMPARE(StatusShown(form).type, kNoCard);
        QCOMPARE(StatusShown(form).pin, QStringLiteral("-"));
        QCOMPARE(ActionsEnabled(form), 0);
    }

    // Catches: a window that does not follow the token through the watcher alone (without the poll), or
    // reads one change twice when the watcher and the poll both see it.
    void WatcherLeadsTheDisplay()
    {
        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.AddReader(kReaderA);
        Simulate(pcsc, kReaderA, std::make_shared<Counters>());
        TestForm form;
        THotplugWatcher watcher(&form, pcsc);
        watcher.Start();
        form.SetHotplugWatcher(&watcher);
        QTimer& poll = Named<QTimer>(form, "Timer1");
        poll.stop();
        QVERIFY(ShowAndSettle(form));
        QCOMPARE(StatusShown(form).type, kNoCard);

        pcsc.InsertCard(kReaderA, kAtr742);
        QTRY_COMPARE(StatusShown(form).pin, QStringLiteral("3 попытки"));
        QCOMPARE(int(pcsc.Connects().size()), 1);
        pcsc.RemoveCard(kReaderA);
        QTRY_COMPARE(StatusShown(form).type, kNoCard);
        QCOMPARE(ActionsEnabled(form), 0);

        poll.start();
        pcsc.InsertCard(kReaderA, kAtr742);
        QTRY_COMPARE(StatusShown(form).pin, QStringLiteral("3 попытки"));
        QTest::qWait(1200); // two poll ticks on the same token
        QCOMPARE(int(pcsc.Connects().size()), 2);
        form.SetHotplugWatcher(nullptr);
        watcher.Stop();
    }

    // Catches: a token another program held when it was read that stays at "-" after the other lets go,
    // an action on it that silently does nothing or refuses with a pre-check's wrong reason, a busy
    // message without the programs on the PC/SC service (or with a line when none is seen), and a poll
    // that keeps connecting to a token whose counters fail for another reason.
    void UnreadTokenSaysWhyAndBusyOneRecovers_data()
    {
        QTest::addColumn<bool>("busy"); // false: the counter queries fail
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("ctrl");
        QTest::addColumn<int>("clients");
        QTest::addColumn<QString>("holders"); // the line naming them; empty: none

        const QString one = QStringLiteral("Службу смарт-карт сейчас использует: scdaemon\u00A0(PID\u00A06790)");
        const QString many = QStringLiteral("Службу смарт-карт сейчас используют: scdaemon\u00A0(PID\u00A06790), "
                                            "p1\u00A0(PID\u00A07001), p2\u00A0(PID\u00A07002), "
                                            "p3\u00A0(PID\u00A07003), p4\u00A0(PID\u00A07004) и ещё 2");
        QTest::newRow("busy, PIN change") << true << "BtChangePin" << false << 1 << one;
        QTest::newRow("busy, unblock-code change with Ctrl") << true << "ChangePuk1" << true << 0 << QString();
        QTest::newRow("busy, unblock") << true << "UnblockPIN1" << false << 7 << many;
        QTest::newRow("counters fail, PIN change") << false << "ChangePIN1" << false << 1 << QString();
        QTest::newRow("counters fail, unblock") << false << "UnblockPIN1" << false << 1 << QString();
    }
    void UnreadTokenSaysWhyAndBusyOneRecovers()
    {
        QFETCH(bool, busy);
        QFETCH(QString, control);
        QFETCH(bool, ctrl);
        QFETCH(int, clients);
        QFETCH(QString, holders);

        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.InsertCard(kReaderA, kAtr742);
        auto counters = std::make_shared<Counters>();
        if (!busy)
            *counters = Counters{-1, -1, -1};
        Simulate(pcsc, kReaderA, counters);
        FakePlatform platform;
        FakePlatformGuard platformGuard(platform);
        for (int i = 0; i < clients; ++i)
            platform.pcscClients.push_back({i == 0 ? 6790 : 7000 + i, i == 0 ? "scdaemon" : "p" + std::to_string(i)});
        std::optional<TOtherProgram> other;
        if (busy)
            other.emplace(pcsc, kReaderA);
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        QCOMPARE(StatusShown(form).type, QStringLiteral("TX-742"));
        QCOMPARE(StatusShown(form).pin, QStringLiteral("-"));

        TFakeKeyboard keyboard;
        keyboard.SetCtrl(ctrl);
        TModalCatcher catcher;
        Activate(form, control);
        QCOMPARE(int(form.calls.size()), 0);
        QCOMPARE(catcher.Caught().size(), 1);
        QCOMPARE(catcher.Caught().first().icon, QMessageBox::Information);
        const QStringList lines = catcher.Caught().first().text.split(u'\n');
        if (busy) {
            QCOMPARE(lines.first(), QStringLiteral("Носитель занят другой программой, его состояние не прочитано."));
            QVERIFY(!lines.value(1).isEmpty()); // the PC/SC reason
            QCOMPARE(lines.size(), holders.isEmpty() ? 3 : 4);
            if (!holders.isEmpty())
                QCOMPARE(lines.value(2), holders);
            QCOMPARE(lines.last(), QStringLiteral("Состояние обновится само, когда носитель освободится."));

            other->Release();
            QTRY_COMPARE(StatusShown(form).pin, QStringLiteral("3 попытки"));
            QCOMPARE(ActionsEnabled(form), 1);
            catcher.Clear();
            Activate(form, control);
            QCOMPARE(catcher.Caught().size(), 0);
            QCOMPARE(int(form.calls.size()), 1);
        } else {
            QCOMPARE(lines, (QStringList{QStringLiteral("Состояние носителя не удалось прочитать."),
                                         QStringLiteral("Card Error 6A88")}));
            const int connects = int(pcsc.Connects().size());
            QTest::qWait(1200); // two poll ticks: a token that answers errors is not read again
            QCOMPARE(int(pcsc.Connects().size()), connects);
        }
        QCOMPARE(pcsc.OpenHandles(), 0);
    }

    // Catches: a change that arrives while an action holds the card (the reader unplugged and back, the
    // token pulled or swapped) making the window read the token, or switch the poll back on, behind the
    // dialog; or being lost instead of handled once the action has ended.
    void ActionDefersWhatArrivesMeanwhile_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("type"); // shown after the action
        QTest::addColumn<int>("actions");
        QTest::newRow("PIN change, reader unplugged and back") << "BtChangePin"
                                                               << "replug"
                                                               << "TX-742" << 1;
        QTest::newRow("unblock, token pulled") << "UnblockPIN1"
                                               << "pull" << kNoCard << 0;
        QTest::newRow("card information, token swapped") << "N5"
                                                         << "swap"
                                                         << "Keybox V2" << 1;
    }
    void ActionDefersWhatArrivesMeanwhile()
    {
        QFETCH(QString, control);
        QFETCH(QString, change);
        QFETCH(QString, type);
        QFETCH(int, actions);

        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.InsertCard(kReaderA, kAtr742);
        Simulate(pcsc, kReaderA, std::make_shared<Counters>());
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        int readsDuring = -1;
        form.duringDialog = [&] {
            const int queries = pcsc.Calls(FakePcsc::Call::GetStatusChange);
            const int connects = int(pcsc.Connects().size());
            if (change == QLatin1String("replug")) {
                pcsc.RemoveReader(kReaderA);
                PostDeviceChange(form);
                QTRY_COMPARE(StatusShown(form).type, kNoCard); // the list is rebuilt meanwhile
                pcsc.InsertCard(kReaderA, kAtr742);
                Simulate(pcsc, kReaderA, std::make_shared<Counters>());
                PostDeviceChange(form);
                QTRY_COMPARE(Named<QComboBox>(form, "CbDev").currentText(), QString::fromLatin1(kReaderA));
            } else if (change == QLatin1String("pull")) {
                pcsc.RemoveCard(kReaderA);
                PostReaderChange(form, kReaderA, false, false);
            } else {
                pcsc.RemoveCard(kReaderA);
                pcsc.InsertCard(kReaderA, kAtrKeyboxV2);
                PostReaderChange(form, kReaderA, true, true);
            }
            QTest::qWait(600); // longer than the poll interval
            readsDuring =
                pcsc.Calls(FakePcsc::Call::GetStatusChange) - queries + int(pcsc.Connects().size()) - connects;
        };
        Activate(form, control);
        QCOMPARE(int(form.calls.size()), 1);
        QCOMPARE(readsDuring, 0);
        QTRY_COMPARE(StatusShown(form).type, type);
        QCOMPARE(ActionsEnabled(form), actions);
        if (actions)
            QCOMPARE(StatusShown(form).pin, QStringLiteral("3 попытки"));
        QTRY_COMPARE(pcsc.OpenContexts(), 0);
    }

    // Catches: an action on a token another program holds, while the window tries it again, taken as an
    // action on a token that was read (the try in flight counted as a reading that went through): the
    // code dialog opened, to fail at its button, while the display said the token was busy.
    void BusyTokenRefusedWhileTriedAgain()
    {
        FakePcsc fake;
        ReportToQtTest(fake);
        fake.InsertCard(kReaderA, kAtr742);
        Simulate(fake, kReaderA, std::make_shared<Counters>());
        FakePlatform platform;
        FakePlatformGuard platformGuard(platform);
        TOtherProgram other(fake, kReaderA);
        TBlockingPcsc pcsc(fake);
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        QCOMPARE(StatusShown(form).pin, QStringLiteral("-"));
        pcsc.HoldConnect();
        QTRY_COMPARE(pcsc.Waiting(), 1); // the poll tries the token again
        TModalCatcher catcher;
        Activate(form, QStringLiteral("ChangePIN1"));
        QCOMPARE(int(form.calls.size()), 0);
        QCOMPARE(catcher.Caught().size(), 1);
        QCOMPARE(catcher.Caught().first().text.split(u'\n').first(),
                 QStringLiteral("Носитель занят другой программой, его состояние не прочитано."));
        pcsc.Release();
        other.Release();
        QTRY_COMPARE(StatusShown(form).pin, QStringLiteral("3 попытки"));
    }

    // Catches: a display read that blocks the window while another program holds the token, a held
    // token shown without saying so (or without the holder, or still at "..." after a second), and one
    // that stays unread once the other program lets go.
    void HeldTokenIsShownHeldAndRecovers()
    {
        FakePcsc fake;
        ReportToQtTest(fake);
        fake.InsertCard(kReaderA, kAtr742);
        Simulate(fake, kReaderA, std::make_shared<Counters>());
        FakePlatform platform;
        platform.pcscClients = {{4242, "otherprog"}};
        FakePlatformGuard platformGuard(platform);
        TBlockingPcsc pcsc(fake);
        pcsc.Hold();
        TSettledForm form;
        QElapsedTimer clock;
        clock.start();
        form.show();
        QCoreApplication::sendPostedEvents(&form);
        QVERIFY2(clock.elapsed() < 300, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE(pcsc.Waiting(), 1);
        QCOMPARE(Named<QLabel>(form, "LbType").text(), QStringLiteral("TX-742"));
        QCOMPARE(Named<QLabel>(form, "LbPin").text(), QStringLiteral("..."));
        auto* note = form.findChild<QWidget*>("WaitNote");
        QVERIFY(note);
        QTRY_VERIFY_WITH_TIMEOUT(note->isVisible(), 2000);
        QCOMPARE(Named<QLabel>(form, "LbPin").text(), QStringLiteral("-"));
        QCOMPARE(Named<QLabel>(form, "LbPuk").text(), QStringLiteral("-"));
        QVERIFY(Named<QLabel>(*note, "LbWait").text().contains(QStringLiteral("otherprog\u00A0(PID\u00A04242)")));

        pcsc.Release();
        QTRY_COMPARE(Named<QLabel>(form, "LbPin").text(), QStringLiteral("3 попытки"));
        QVERIFY(!note->isVisible());
        QCOMPARE(ActionsEnabled(form), 1);
    }

    void StaleReadIsDropped_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("pin");
        QTest::newRow("token pulled") << "pull" << kNoCard << "-";
        QTest::newRow("token swapped") << "swap"
                                       << "Keybox V2"
                                       << "3 попытки";
    }
    // Catches: a display that waits for a read of a token that has left (it does not follow the reader
    // for as long as that read hangs), and a read started before the last reader event whose late result
    // replaces what that event's read showed.
    void StaleReadIsDropped()
    {
        QFETCH(QString, change);
        QFETCH(QString, type);
        QFETCH(QString, pin);
        FakePcsc fake;
        ReportToQtTest(fake);
        fake.InsertCard(kReaderA, kAtr742);
        Simulate(fake, kReaderA, std::make_shared<Counters>());
        TBlockingPcsc pcsc(fake);
        pcsc.Hold(1); // the first read only
        TSettledForm form;
        form.show();
        QCoreApplication::sendPostedEvents(&form);
        QTRY_COMPARE(pcsc.Waiting(), 1);

        fake.RemoveCard(kReaderA);
        if (change == QLatin1String("swap"))
            fake.InsertCard(kReaderA, kAtrKeyboxV2);
        PostReaderChange(form, kReaderA, change == QLatin1String("swap"), change == QLatin1String("swap"));
        QTRY_COMPARE_WITH_TIMEOUT(Named<QLabel>(form, "LbType").text(), type, 1000);
        QTRY_COMPARE_WITH_TIMEOUT(Named<QLabel>(form, "LbPin").text(), pin, 1000);

        pcsc.Release(); // the first read ends now, on a token that has gone
        QTRY_COMPARE(TCardWorker::RunningJobs(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(StatusShown(form).type, type);
        QCOMPARE(StatusShown(form).pin, pin);
        QCOMPARE(ActionsEnabled(form), change == QLatin1String("swap") ? 1 : 0);
    }

    // Catches: an unplugged reader that stays shown with its token, a plugged-in reader that is not
    // listed (or gets selected by itself), or hotplug events that do not reach the list.
    void HotplugRebuildsTheList()
    {
        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.AddReader(kReaderA);
        pcsc.InsertCard(kReaderA, kAtr742);
        Simulate(pcsc, kReaderA, std::make_shared<Counters>());
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        // Hold the poll until the watcher waits, so its first look at the list precedes the change.
        Named<QTimer>(form, "Timer1").stop();
        const int before = pcsc.Calls(FakePcsc::Call::GetStatusChange);
        THotplugWatcher watcher(&form, pcsc);
        watcher.Start();
        QTRY_VERIFY(pcsc.Calls(FakePcsc::Call::GetStatusChange) >= before + 2);
        Named<QTimer>(form, "Timer1").start();
        QCOMPARE(StatusShown(form).type, QStringLiteral("TX-742"));

        const auto& readers = Named<QComboBox>(form, "CbDev");
        pcsc.AddReader(kReaderB);
        QTRY_COMPARE(readers.count(), 2);
        QCOMPARE(readers.currentText(), QString::fromLatin1(kReaderA)); // not selected by itself
        QCOMPARE(StatusShown(form).type, QStringLiteral("TX-742"));

        pcsc.RemoveReader(kReaderA);
        QTRY_COMPARE(readers.count(), 1);
        QCOMPARE(readers.currentIndex(), -1);
        QCOMPARE(StatusShown(form).type, kNoCard);
        QCOMPARE(ActionsEnabled(form), 0);
        // The poll's refresh reads the empty selection; from then on the poll queries nothing.
        QTest::qWait(700);
        const int contexts = Contexts(pcsc);
        QTest::qWait(700);
        QCOMPARE(Contexts(pcsc), contexts);
        watcher.Stop();
    }

    // Catches: pre-checks that refuse the wrong cases, show the wrong sentence, ignore Ctrl, or the
    // unblock action opening the wrong dialog for the token's counters.
    void PreChecks_data()
    {
        QTest::addColumn<bool>("unblock"); // false: change of the unblock code
        QTest::addColumn<int>("puk");
        QTest::addColumn<int>("cr");
        QTest::addColumn<bool>("ctrl");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("dialog"); // -1: none

        const QString pukOff = QStringLiteral("Код разблокировки на носителе не активирован.");
        const QString pukOut = QStringLiteral("Код разблокировки не может быть изменен.\nДостигнуто максмальное "
                                              "количество неудачных попыток.");
        const QString unblockOff = QStringLiteral("Носитель не может быть разблокирован.\nОперация "
                                                  "разблокировки не активирована.");
        const QString unblockOut = QStringLiteral("Носитель не может быть разблокирован.\nДостигнуто "
                                                  "максмальное количество неудачных попыток.");
        const int none = -1;
        QTest::newRow("puk: not active") << false << 0 << 0 << false << pukOff << none;
        QTest::newRow("puk: not active, Ctrl") << false << 0 << 0 << true << "" << TestForm::PukChange;
        QTest::newRow("puk: none left") << false << 0x30 << 0 << false << pukOut << none;
        QTest::newRow("puk: none left, Ctrl") << false << 0x30 << 0 << true << "" << TestForm::PukChange;
        QTest::newRow("puk: tries left") << false << 0x32 << 0 << false << "" << TestForm::PukChange;
        QTest::newRow("puk: no limit") << false << 0xFF << 0 << false << "" << TestForm::PukChange;
        QTest::newRow("unblock: nothing active") << true << 0 << 0 << false << unblockOff << none;
        QTest::newRow("unblock: nothing active, Ctrl") << true << 0 << 0 << true << "" << TestForm::PinUnblock;
        QTest::newRow("unblock: none left") << true << 0x30 << 0 << false << unblockOut << none;
        QTest::newRow("unblock: both used up") << true << 0x30 << 0x30 << false << unblockOut << none;
        QTest::newRow("unblock: both used up, Ctrl") << true << 0x30 << 0x30 << true << "" << TestForm::PinUnblockCr;
        QTest::newRow("unblock: with the code") << true << 0x33 << 0 << false << "" << TestForm::PinUnblock;
        QTest::newRow("unblock: response has tries") << true << 0x30 << 0x35 << false << "" << TestForm::PinUnblockCr;
        QTest::newRow("unblock: response key present") << true << 0x33 << 0x30 << false << "" << TestForm::PinUnblockCr;
    }
    void PreChecks()
    {
        QFETCH(bool, unblock);
        QFETCH(int, puk);
        QFETCH(int, cr);
        QFETCH(bool, ctrl);
        QFETCH(QString, message);
        QFETCH(int, dialog);

        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.AddReader(kReaderA);
        pcsc.InsertCard(kReaderA, kAtr742);
        Simulate(pcsc, kReaderA, std::make_shared<Counters>(Counters{0x33, puk, cr}));
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        TFakeKeyboard keyboard;
        keyboard.SetCtrl(ctrl);
        TModalCatcher catcher;
        Activate(form, unblock ? "UnblockPIN1" : "ChangePuk1");

        QCOMPARE(catcher.Caught().size(), message.isEmpty() ? 0 : 1);
        if (!message.isEmpty()) {
            QCOMPARE(catcher.Caught().first().text, message);
            QCOMPARE(catcher.Caught().first().icon, QMessageBox::Information);
            QCOMPARE(catcher.Caught().first().title, form.windowTitle());
        }
        QCOMPARE(int(form.calls.size()), dialog == -1 ? 0 : 1);
        if (dialog != -1)
            QCOMPARE(form.calls.front().which, dialog);
    }

    // Catches: an action frame that shows the counters of before the dialog, hands over no card or one
    // for another reader, leaks the card object, or passes "-c" to the wrong dialog.
    void CardActionFrame_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("cr");
        QTest::addColumn<int>("dialog");
        QTest::addColumn<bool>("checkNumbers");
        QTest::newRow("PIN change") << QStringList{"-c"} << 0 << TestForm::PinChange << false;
        QTest::newRow("unblock, -c") << QStringList{"-c"} << 0x33 << TestForm::PinUnblockCr << true;
        QTest::newRow("unblock") << QStringList{} << 0x33 << TestForm::PinUnblockCr << false;
        QTest::newRow("unblock with the code, -c") << QStringList{"/C"} << 0 << TestForm::PinUnblock << false;
    }
    void CardActionFrame()
    {
        QFETCH(QStringList, args);
        QFETCH(int, cr);
        QFETCH(int, dialog);
        QFETCH(bool, checkNumbers);

        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.AddReader(kReaderA);
        pcsc.AddReader(kReaderB);
        pcsc.InsertCard(kReaderB, kAtr742);
        auto counters = std::make_shared<Counters>(Counters{0x32, 0x33, cr});
        Simulate(pcsc, kReaderB, counters);
        TForm1::SetCommandLine(args + QStringList{"-a"});
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        int openDuring = 0;
        form.duringDialog = [&] {
            openDuring = pcsc.OpenContexts();
            counters->pin = 0x33; // the dialog changed the token
        };
        Activate(form, dialog == TestForm::PinChange ? "BtChangePin" : "BtUnblock");

        QCOMPARE(int(form.calls.size()), 1);
        const TestForm::Call& call = form.calls.front();
        QCOMPARE(call.which, dialog);
        QVERIFY(call.card);
        QCOMPARE(call.cardClass, std::string(typeid(TCard742).name()));
        QCOMPARE(call.reader, std::string(kReaderB));
        QCOMPARE(call.showCheckNumbers, checkNumbers);
        QCOMPARE(openDuring, 1); // just the dialog's card object
        QCOMPARE(StatusShown(form).pin, QStringLiteral("3 попытки"));
        QCOMPARE(pcsc.OpenContexts(), 0);
    }

    // Catches: a poll that queries the reader or refreshes (and connects to the token) while an action's
    // dialog is open, or that stays off after the dialog closed.
    void NoPollWhileADialogIsOpen_data()
    {
        QTest::addColumn<QString>("control");
        QTest::newRow("PIN change") << "BtChangePin";
        QTest::newRow("unblock-code change") << "ChangePuk1";
        QTest::newRow("unblock") << "UnblockPIN1";
        QTest::newRow("card information") << "N5";
    }
    void NoPollWhileADialogIsOpen()
    {
        QFETCH(QString, control);
        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.AddReader(kReaderA);
        pcsc.InsertCard(kReaderA, kAtr742);
        Simulate(pcsc, kReaderA, std::make_shared<Counters>());
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        QCOMPARE(Named<QTimer>(form, "Timer1").interval(), 500);
        QString shownDuring;
        int queriesDuring = -1;
        form.duringDialog = [&] {
            pcsc.RemoveCard(kReaderA);
            const int before = Contexts(pcsc);
            QTest::qWait(600); // longer than the poll interval: it ticks, but must neither look nor refresh
            queriesDuring = Contexts(pcsc) - before;
            shownDuring = StatusShown(form).type;
        };
        Activate(form, control);
        QCOMPARE(int(form.calls.size()), 1);
        QCOMPARE(shownDuring, QStringLiteral("TX-742"));
        QCOMPARE(queriesDuring, 0);
        QTRY_COMPARE(StatusShown(form).type, kNoCard); // and resumes afterwards
    }

    // Catches: card information opened without a card object for an unrecognised token, with one when
    // there is no token, with the family object's class or pad byte ("-s") wrong, or with the wrong type
    // text or key-set flag.
    void InfoGetsTheRightCardObject_data()
    {
        QTest::addColumn<QString>("atr");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("card");
        QTest::addColumn<std::string>("cardClass");
        QTest::addColumn<QString>("typeText");
        QTest::addColumn<bool>("keySet1");
        QTest::addColumn<int>("padByte");
        QTest::newRow("no token") << QString() << QStringList{} << false << std::string() << kNoCard << false << -1;
        QTest::newRow("unrecognised, -1") << QString(kAtrUnknown) << QStringList{"-1"} << true
                                          << std::string(typeid(TCardWithPin).name()) << kUnknown << true << 0;
        QTest::newRow("Keybox V4") << QString(kAtrKeyboxV4) << QStringList{} << true
                                   << std::string(typeid(TCardWithPin).name()) << "Keybox V4" << false << 0;
        QTest::newRow("Keybox V2") << QString(kAtrKeyboxV2) << QStringList{} << true
                                   << std::string(typeid(TCardKeyboxV2).name()) << "Keybox V2" << false << 0;
        QTest::newRow("Keybox V2, -s pads with blanks")
            << QString(kAtrKeyboxV2) << QStringList{"/S"} << true << std::string(typeid(TCardKeyboxV2).name())
            << "Keybox V2" << false << 0x20;
        QTest::newRow("TX-742") << QString(kAtr742) << QStringList{"-s"} << true << std::string(typeid(TCard742).name())
                                << "TX-742" << false << 0xFF;
    }
    void InfoGetsTheRightCardObject()
    {
        QFETCH(QString, atr);
        QFETCH(QStringList, args);
        QFETCH(bool, card);
        QFETCH(std::string, cardClass);
        QFETCH(QString, typeText);
        QFETCH(bool, keySet1);
        QFETCH(int, padByte);

        FakePcsc pcsc;
        ReportToQtTest(pcsc);
        pcsc.AddReader(kReaderA);
        if (!atr.isEmpty()) {
            pcsc.InsertCard(kReaderA, atr.toStdString());
            Simulate(pcsc, kReaderA, std::make_shared<Counters>());
        }
        TForm1::SetCommandLine(args);
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        Activate(form, "N5");
        QCOMPARE(int(form.calls.size()), 1);
        const TestForm::Call& call = form.calls.front();
        QCOMPARE(call.which, -1);
        QCOMPARE(call.card, card);
        QCOMPARE(call.cardClass, cardClass);
        if (card)
            QCOMPARE(call.reader, std::string(kReaderA));
        QCOMPARE(call.typeText, typeText);
        QCOMPARE(call.keySet1, keySet1);
        QCOMPARE(call.padByte, padByte);
        if (card)
            QVERIFY(!call.raiseOnError);
        QCOMPARE(pcsc.OpenContexts(), 0);
    }

    // Catches: the exit notice shown without Shift, missing with Shift, or an exit that leaves the
    // window open.
    void ExitWithAndWithoutShift_data()
    {
        QTest::addColumn<bool>("shift");
        QTest::newRow("plain") << false;
        QTest::newRow("Shift") << true;
    }
    void ExitWithAndWithoutShift()
    {
        QFETCH(bool, shift);
        FakePcsc pcsc;
        TestForm form;
        QVERIFY(ShowAndSettle(form));
        TFakeKeyboard keyboard;
        keyboard.SetShift(shift);
        TModalCatcher catcher;
        Activate(form, "ExitN1");
        QCOMPARE(catcher.Caught().size(), shift ? 1 : 0);
        if (shift) {
            QCOMPARE(catcher.Caught().first().icon, QMessageBox::NoIcon);
            QVERIFY(!catcher.Caught().first().text.isEmpty());
        }
        QVERIFY(!form.isVisible());
    }

    // Catches: an action wired to the wrong window (or to none) once the program's real windows are set.
    void ActionsOpenTheirWindows_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("cr");
        QTest::addColumn<QString>("window");
        QTest::newRow("PIN button") << "BtChangePin" << 0 << "TPinChangeDlg";
        QTest::newRow("PIN item") << "ChangePIN1" << 0 << "TPinChangeDlg";
        QTest::newRow("unblock code item") << "ChangePuk1" << 0 << "TPukChangeDlg";
        QTest::newRow("unblock button") << "BtUnblock" << 0 << "TPinUnblockDlg";
        QTest::newRow("unblock item, response key") << "UnblockPIN1" << 0x35 << "TPinUnblockCrDlg";
        QTest::newRow("information") << "N5" << 0 << "TCardInfoDlg";
        QTest::newRow("help") << "Help1" << 0 << "THelpDlg";
        QTest::newRow("about") << "About1" << 0 << "TAboutBox";
    }
    void ActionsOpenTheirWindows()
    {
        QFETCH(QString, action);
        QFETCH(int, cr);
        QFETCH(QString, window);
        FakePcsc pcsc;
        pcsc.AddReader(kReaderA);
        pcsc.InsertCard(kReaderA, kAtr742);
        Simulate(pcsc, kReaderA, std::make_shared<Counters>(Counters{0x33, 0x33, cr}));
        TSettledForm form;
        TAboutBox aboutBox;
        THelpDlg helpDlg;
        TPinChangeDlg pinChangeDlg;
        TPukChangeDlg pukChangeDlg;
        TPinUnblockDlg pinUnblockDlg;
        TPinUnblockCrDlg pinUnblockCrDlg;
        TCardInfoDlg cardInfoDlg;
        form.SetDialogs(&aboutBox, &helpDlg, &pinChangeDlg, &pukChangeDlg, &pinUnblockDlg, &pinUnblockCrDlg,
                        &cardInfoDlg);
        QVERIFY(ShowAndSettle(form));
        TModalCatcher catcher;
        Activate(form, action);
        QVERIFY(!catcher.Caught().isEmpty());
        QCOMPARE(catcher.Caught().first().className, window);
        QVERIFY(SettleReading(form)); // the counters read again after the action
        QCOMPARE(pcsc.OpenContexts(), 0);
    }

    // Catches: message boxes with the wrong buttons for a request, the wrong icon, or another title.
    void MessageBoxButtonsAndIcons_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("shown");
        QTest::addColumn<int>("icon");
        using B = QMessageBox;
        QTest::newRow("yes wins") << int(TMsgKind::Error) << int(B::Yes | B::Ok | B::Cancel) << int(B::Yes | B::No)
                                  << int(B::Critical);
        QTest::newRow("ok cancel") << int(TMsgKind::Warning) << int(B::Ok | B::Cancel) << int(B::Ok | B::Cancel)
                                   << int(B::Warning);
        QTest::newRow("cancel alone") << int(TMsgKind::Information) << int(B::Cancel) << int(B::Ok)
                                      << int(B::Information);
        QTest::newRow("no icon") << int(TMsgKind::Plain) << int(B::Ok) << int(B::Ok) << int(B::NoIcon);
    }
    void MessageBoxButtonsAndIcons()
    {
        QFETCH(int, kind);
        QFETCH(int, asked);
        QFETCH(int, shown);
        QFETCH(int, icon);
        FakePcsc pcsc;
        TestForm form;
        TModalCatcher catcher;
        ShowOwnedMessageBox(&form, QStringLiteral("a\r\nb"), TMsgKind(kind), QMessageBox::StandardButtons(asked));
        QCOMPARE(catcher.Caught().size(), 1);
        QCOMPARE(int(catcher.Caught().first().buttons), shown);
        QCOMPARE(int(catcher.Caught().first().icon), icon);
        QCOMPARE(catcher.Caught().first().title, QStringLiteral("Управление ПИН-кодом"));
        QCOMPARE(catcher.Caught().first().text, QStringLiteral("a\nb"));
    }
};

QTEST_MAIN(TestMainwin)
#include "test_mainwin.moc"
