// Codes typed on the reader's keypad, as the code dialogs show them: the reader's wait and what its
// answers tell the holder.
#include <QLabel>
#include <QProgressBar>
#include <QtTest>

#include "card/TarvikCard.h"
#include "ui/KeypadWait.h"

class TestKeypad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void answersTellTheirOwnText();
    void waitCountsDownTheReadersTime();
};

// Catches: a reader's word taken for the card's (or the reverse), a cancel on the reader answered with
// a message, the reader's limits missing from the length text.
void TestKeypad::answersTellTheirOwnText()
{
    const char* mismatch = "Новый ПИН-код и его подтверждение не совпадают";
    const struct {
        std::uint32_t result;
        QString text;
    } cases[] = {
        {0x6400, QStringLiteral("Время ввода на клавиатуре считывателя истекло\r\nПовторите, пожалуйста, ввод")},
        {0x6401, QString()},
        {0x6402, QString::fromUtf8(mismatch)},
        {0x6403, QStringLiteral("Длина кода должна быть от 5 до 7 символов\r\nПовторите, пожалуйста, ввод")},
        {0x63C2, QStringLiteral("Неправильный ПИН-код. Осталось попыток - 2")},
        {0x6983, QStringLiteral("ПИН-код блокирован")},
    };
    for (const auto& c : cases)
        QCOMPARE(KeypadFailureText(c.result, mismatch, "ПИН-код", 5, 7), c.text);
    // No word at all is not a reader's answer.
    QVERIFY(!KeypadFailureText(SW_NONE, mismatch, "ПИН-код", 4, 8).isEmpty());
}

// Catches: a wait that does not show, a count that does not move or is not the reader's, a bar left
// behind when the reader answered.
void TestKeypad::waitCountsDownTheReadersTime()
{
    QCOMPARE(KeypadSeconds(0), 30);
    QCOMPARE(KeypadSeconds(3), 3);

    QWidget window;
    auto* wait = new TKeypadWait(QStringLiteral("Изменить"), &window);
    window.show();
    auto* bar = wait->findChild<QProgressBar*>(QStringLiteral("KeypadBar"));
    auto* idle = wait->findChild<QLabel*>(QStringLiteral("KeypadIdle"));
    QVERIFY(idle->isVisible() && !bar->isVisible());
    QCOMPARE(idle->text(), QStringLiteral("Ввод начнётся после нажатия кнопки \"Изменить\"."));

    wait->Start(2);
    QVERIFY(bar->isVisible() && !idle->isVisible());
    QCOMPARE(wait->BarText(), QStringLiteral("Считыватель ждёт ввода: 2 с"));
    QTRY_COMPARE_WITH_TIMEOUT(wait->BarText(), QStringLiteral("Считыватель ждёт ввода: 1 с"), 2000);
    // Past the reader's time it still waits (a key gave it time anew): the bar only says so.
    QTRY_COMPARE_WITH_TIMEOUT(wait->BarText(), QStringLiteral("Считыватель ждёт ввода"), 2000);
    QCOMPARE(bar->maximum(), 0);

    wait->Stop();
    QVERIFY(idle->isVisible() && !bar->isVisible() && wait->BarText().isEmpty());
}

QTEST_MAIN(TestKeypad)
#include "test_keypad.moc"
