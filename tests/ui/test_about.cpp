// The About box: the logo tint, its texts and sizes, the keyboard.
#include "generated/Version.h"
#include "ui/About1.h"

#include <QAccessible>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

class TestAbout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tintMultipliesByFace_data();
    void tintMultipliesByFace();
    void logoIsTintedWithOwnFace();
    void textsFitTheirControls_data();
    void textsFitTheirControls();
    void escCloses_data();
    void escCloses();
    void screenshot();
};

// Catches: rounding instead of the integer quotient, a swapped component, white not reaching the face
// colour exactly, black lifted.
void TestAbout::tintMultipliesByFace_data()
{
    QTest::addColumn<QColor>("pixel");
    QTest::addColumn<QColor>("face");
    QTest::addColumn<QColor>("tinted");
    QTest::newRow("white takes the face") << QColor(255, 255, 255) << QColor(240, 230, 200) << QColor(240, 230, 200);
    QTest::newRow("black stays") << QColor(0, 0, 0) << QColor(240, 230, 200) << QColor(0, 0, 0);
    QTest::newRow("128 on 240") << QColor(128, 128, 128) << QColor(240, 240, 240) << QColor(120, 120, 120);
    QTest::newRow("per component") << QColor(255, 0, 128) << QColor(10, 240, 240) << QColor(10, 0, 120);
    QTest::newRow("quotient, not rounded") << QColor(200, 200, 200) << QColor(254, 254, 254) << QColor(199, 199, 199);
}

void TestAbout::tintMultipliesByFace()
{
    QFETCH(QColor, pixel);
    QFETCH(QColor, face);
    QFETCH(QColor, tinted);
    QImage img(3, 2, QImage::Format_RGB888); // the logo's 24-bit format, more than one row and column
    img.fill(pixel);
    const QImage out = TAboutBox::TintLogo(img, face);
    QCOMPARE(out.size(), img.size());
    for (int x = 0; x < out.width(); ++x)
        for (int y = 0; y < out.height(); ++y)
            QCOMPARE(out.pixelColor(x, y), tinted);
}

// Catches: the logo shown untinted, or tinted with a colour other than the box's button face.
void TestAbout::logoIsTintedWithOwnFace()
{
    TAboutBox box;
    auto* icon = box.findChild<QLabel*>(QStringLiteral("ProgramIcon"));
    QVERIFY(icon != nullptr);
    const QImage shown = icon->pixmap().toImage();
    QCOMPARE(shown.size() / shown.devicePixelRatio(), QSize(156, 48));
    // The logo's ground (top-right corner) is white.
    QCOMPARE(shown.pixelColor(shown.width() - 1, 0), box.palette().color(QPalette::Button));
}

// Catches: wrong captions or geometry, text clipped by its control at the fixed sizes, a control a
// screen reader cannot name.
void TestAbout::textsFitTheirControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("product") << "ProductName"
                             << "Tokarix PIN Tool" << QRect(8, 12, 110, 14);
    QTest::newRow("version") << "Version" << TAboutBox::VersionText() << QRect(8, 29, 110, 14);
    QTest::newRow("copyright") << "Copyright"
                               << "" << QRect(8, 72, 270, 14);
    QTest::newRow("mail label") << "Label1"
                                << "e-mail:" << QRect(8, 88, 40, 14);
    QTest::newRow("mail") << "E1"
                          << "" << QRect(48, 88, 129, 15);
    QTest::newRow("ok") << "ButtonOk"
                        << "OK" << QRect(98, 127, 89, 25);
}

void TestAbout::textsFitTheirControls()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    TAboutBox box;
    QCOMPARE(box.windowTitle(), QStringLiteral("О Программе"));
    QCOMPARE(box.size(), QSize(297, 163));
    QCOMPARE(TAboutBox::VersionText(), QStringLiteral("Version ") + QString::fromLatin1(kTarvikVersion));
    auto* w = box.findChild<QWidget*>(name);
    QVERIFY(w != nullptr);
    QCOMPARE(w->geometry(), geometry);
    QString shown = w->property("text").toString();
    QVERIFY(!shown.isEmpty());
    if (!text.isEmpty())
        QCOMPARE(shown, text);
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(w);
    QVERIFY(acc != nullptr && !acc->text(QAccessible::Name).isEmpty());
    const QFontMetrics fm(w->font());
    QVERIFY2(fm.horizontalAdvance(shown) <= geometry.width() - (name == "E1" ? 4 : 0), qPrintable(shown));
    QVERIFY(fm.height() <= geometry.height());
}

// Catches: Esc swallowed by the focused control instead of closing the box, Execute not focusing OK.
void TestAbout::escCloses_data()
{
    QTest::addColumn<QString>("focus");
    QTest::newRow("OK button (Execute)") << "ButtonOk";
    QTest::newRow("mail field") << "E1";
}

void TestAbout::escCloses()
{
    QFETCH(QString, focus);
    TAboutBox box;
    QString focused;
    QTimer::singleShot(0, &box, [&] {
        if (focus != QLatin1String("ButtonOk"))
            box.findChild<QWidget*>(focus)->setFocus();
        QWidget* target = box.focusWidget();
        focused = target ? target->objectName() : QString();
        QTest::keyClick(target ? target : &box, Qt::Key_Escape);
    });
    QTimer::singleShot(2000, &box, [&] { box.done(99); }); // a box that ignores Esc fails, not hangs
    QCOMPARE(box.Execute(), int(QDialog::Rejected));
    QCOMPARE(focused, focus);
}

// Not a check: saves the box's picture when TARVIK_SCREENSHOT_DIR is set.
void TestAbout::screenshot()
{
    const QString dir = qEnvironmentVariable("TARVIK_SCREENSHOT_DIR");
    if (dir.isEmpty())
        QSKIP("TARVIK_SCREENSHOT_DIR not set");
    TAboutBox box;
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    const QString suffix = box.devicePixelRatioF() > 1.0 ? QStringLiteral("@2x") : QString();
    QVERIFY(box.grab().save(QDir(dir).filePath(QStringLiteral("about%1.png").arg(suffix))));
}

QTEST_MAIN(TestAbout)
#include "test_about.moc"
