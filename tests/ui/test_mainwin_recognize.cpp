// Token recognition from the ATR: every table row, the TA1 mask, the length rules and row order.
#include "ui/Recognize.h"

#include <QtTest>

namespace {

QByteArray Hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

} // namespace

class TestMainwinRecognize : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Catches: a wrong byte or length in the table, a row tried in the wrong order (old TX-615 before
    // the current one, V4 folded into the V2 family), TA1 compared unmasked, or bytes compared beyond
    // what the token sent.
    void Table_data()
    {
        QTest::addColumn<QByteArray>("atr");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name");

        const QByteArray pad7 = Hex("00 00 00 00 00 00 00");
        QTest::newRow("Keybox V1") << Hex("3B B7 11 00 81 31 70 73 10 00 00 00 00 00 00 00") << 1 << "Keybox V1";
        QTest::newRow("Keybox V2") << Hex("3B B7 18 00 81 31 70 43 10 4B 42 4F 58 56 32 01") << 1 << "Keybox V2";
        QTest::newRow("Keybox V3") << Hex("3B B7 1F 00 81 31 70 43 10 4B 42 4F 58 56 33 01") << 1 << "Keybox V3";
        QTest::newRow("Keybox V4 is code 2")
            << Hex("3B B7 11 00 81 31 70 43 10 4B 42 4F 58 56 34 01") << 2 << "Keybox V4";
        QTest::newRow("Keybox V5") << Hex("3B B7 11 00 81 31 70 43 10 4B 42 4F 58 56 35 01") << 1 << "Keybox V5";
        QTest::newRow("TX-742, TA1 13") << Hex("3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42") << 4 << "TX-742";
        QTest::newRow("TX-742m") << Hex("3B 98 11 81 31 FE 43 30 51 52 54 00 00 00 10 42") << 5 << "TX-742m";
        QTest::newRow("FlashKey-1 is the TX-742 class")
            << Hex("3B 98 11 81 31 FE 43 30 51 52 53 00 00 00 02 00") << 4 << "FlashKey-1";
        QTest::newRow("TX-615") << Hex("3B B7 18 00 81 31 FE 43 20 28 43 36 31 35 02 00") << 3 << "TX-615";
        QTest::newRow("TX-615 (old)") << Hex("3B B7 18 00 81 31 FE 43 20") + pad7 << 3 << "TX-615 (old)";
        QTest::newRow("PAYCARD-RSA1 of 19 bytes")
            << Hex("3B F9 13 00 00 81 31 F0 45 4E 42 55 03 00 03 20 04 03 99") << 7 << "PAYCARD-RSA1";
        QTest::newRow("PAYCARD-RSA1 cut to 18 bytes")
            << Hex("3B F9 13 00 00 81 31 F0 45 4E 42 55 03 00 03 20 04 03") << 0 << "";
        QTest::newRow("TX-742 without a 16th byte") << Hex("3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07") << 0 << "";
        QTest::newRow("inverse convention") << Hex("3F 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42") << 0 << "";
        QTest::newRow("TA1 differs in the high nibble")
            << Hex("3B 98 2F 81 31 FE 43 30 51 52 54 00 00 00 07 42") << 0 << "";
        QTest::newRow("unknown token") << Hex("3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A") << 0 << "";
        QTest::newRow("empty") << QByteArray() << 0 << "";
    }
    void Table()
    {
        QFETCH(QByteArray, atr);
        QFETCH(int, code);
        QFETCH(QString, name);
        const TRecognition r = RecognizeAtr(reinterpret_cast<const std::uint8_t*>(atr.constData()), int(atr.size()));
        QCOMPARE(int(r.cardType), code);
        QCOMPARE(r.typeName ? QString::fromUtf8(r.typeName) : QString(), name);
    }

    // Catches: a recognition that reads the caller's buffer beyond the length given (a long stale
    // buffer must not turn a short ATR into a match).
    void ReadsOnlyTheBytesReceived()
    {
        const QByteArray full = Hex("3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42");
        QCOMPARE(int(RecognizeAtr(reinterpret_cast<const std::uint8_t*>(full.constData()), 15).cardType), 0);
        const QByteArray pay = Hex("3B F9 13 00 00 81 31 F0 45 4E 42 55 03 00 03 20 04 03 99");
        QCOMPARE(int(RecognizeAtr(reinterpret_cast<const std::uint8_t*>(pay.constData()), 18).cardType), 0);
    }
};

QTEST_GUILESS_MAIN(TestMainwinRecognize)
#include "test_mainwin_recognize.moc"
