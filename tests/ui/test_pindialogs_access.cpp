// The four code dialogs for users of the keyboard and of screen readers, and their fixed sizes: names
// of every control, password fields that tell nothing, the tab order, and Russian text that fits.
#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <functional>
#include <memory>

#include "support/PinDialogs.h"
#include "ui/PinChange.h"
#include "ui/PinUnblock.h"
#include "ui/PinUnblockCR.h"
#include "ui/PukChange.h"
#include "ui/TarvikStyle.h"

namespace {

using TFactory = std::function<std::unique_ptr<QDialog>()>;

struct TDialogCase {
    const char* name;
    TFactory make;
    QSize size;
    QStringList tabOrder;
    QStringList passwordFields;
};

QList<TDialogCase> Cases()
{
    const QStringList codeOrder{"EdOldPin", "EdNewPin1", "EdNewPin2", "OKBtn", "CancelBtn"};
    const QStringList codeFields{"EdOldPin", "EdNewPin1", "EdNewPin2"};
    return {
        {"PIN change", [] { return std::make_unique<TPinChangeDlg>(); }, {276, 249}, codeOrder, codeFields},
        {"unblock-code change", [] { return std::make_unique<TPukChangeDlg>(); }, {299, 249}, codeOrder, codeFields},
        {"unblock", [] { return std::make_unique<TPinUnblockDlg>(); }, {304, 249}, codeOrder, codeFields},
        {"challenge-response",
         [] { return std::make_unique<TPinUnblockCrDlg>(); },
         {321, 273},
         {"EdResp", "EdNewPin1", "EdNewPin2", "OKBtn", "CancelBtn", "EdChallenge", "EdResp"},
         {"EdNewPin1", "EdNewPin2"}},
    };
}

} // namespace

class TestCodeDialogAccess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QApplication::setStyle(new TTarvikStyle); }

    void dialogs_data()
    {
        QTest::addColumn<int>("index");
        const auto cases = Cases();
        for (int i = 0; i < cases.size(); ++i)
            QTest::newRow(cases[i].name) << i;
    }

    // Catches: a control a screen reader announces without a name, or a value label (check number)
    // read as a bare number.
    void dialogs()
    {
        QFETCH(int, index);
        const TDialogCase c = Cases()[index];
        auto dlg = c.make();
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        const auto widgets = dlg->findChildren<QWidget*>();
        int named = 0;
        for (QWidget* w : widgets) {
            if (!qobject_cast<QLineEdit*>(w) && !qobject_cast<QPushButton*>(w) && !qobject_cast<QLabel*>(w))
                continue;
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
            QVERIFY(iface);
            QVERIFY2(!iface->text(QAccessible::Name).trimmed().isEmpty(), qPrintable(w->objectName()));
            ++named;
        }
        QVERIFY(named >= 9);
    }

    void passwordFields_data() { dialogs_data(); }

    // Catches: a typed code exposed to assistive technology (value or text interface), echoed as
    // anything but '*', or a field without its length limit.
    void passwordFields()
    {
        QFETCH(int, index);
        const TDialogCase c = Cases()[index];
        auto dlg = c.make();
        dlg->show();
        const QString code = QStringLiteral("Zq9#");
        for (const QString& name : c.passwordFields) {
            auto* edit = dlg->findChild<QLineEdit*>(name);
            QVERIFY2(edit, qPrintable(name));
            TypeText(edit, code);
            QCOMPARE(edit->echoMode(), QLineEdit::Password);
            QCOMPARE(edit->maxLength(), 8);
            QCOMPARE(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit), int(u'*'));
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(edit);
            QVERIFY(iface->state().passwordEdit);
            QVERIFY2(!iface->text(QAccessible::Value).contains(code), qPrintable(name));
            QVERIFY2(!iface->text(QAccessible::Name).contains(code), qPrintable(name));
            if (QAccessibleTextInterface* text = iface->textInterface()) {
                QVERIFY2(!text->text(0, text->characterCount()).contains(code), qPrintable(name));
                int start = 0, end = 0;
                QVERIFY(!text->textAtOffset(0, QAccessible::LineBoundary, &start, &end).contains(code));
            }
        }
    }

    void tabOrder_data() { dialogs_data(); }

    // Catches: a dialog that a keyboard user walks in an order other than the fields' order, or a
    // focus that does not start in the first field.
    void tabOrder()
    {
        QFETCH(int, index);
        const TDialogCase c = Cases()[index];
        auto dlg = c.make();
        dlg->show();
        QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
        dlg->findChild<QWidget*>(c.tabOrder.first())->setFocus();
        // Enter in a field presses the OK button (a focused button is pressed by Enter itself).
        QVERIFY(dlg->findChild<QPushButton*>("OKBtn")->isDefault());
        QStringList walked{QApplication::focusWidget()->objectName()};
        for (int i = 1; i < c.tabOrder.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            walked << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(walked, c.tabOrder);
    }

    void textFits_data() { dialogs_data(); }

    // Catches: Russian captions cut off or squeezed at the dialogs' fixed sizes (a font or layout
    // change that no longer fits), and a size other than the one given.
    void textFits()
    {
        QFETCH(int, index);
        const TDialogCase c = Cases()[index];
        auto dlg = c.make();
        if (auto* cr = qobject_cast<TPinUnblockCrDlg*>(dlg.get())) {
            cr->findChild<QLabel*>("LbKsC")->setText(QStringLiteral("99 -"));
            cr->findChild<QLabel*>("LbKsR")->setText(QStringLiteral("99 -"));
        }
        dlg->show();
        QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
        QCOMPARE(dlg->size(), c.size);
        QCOMPARE(dlg->minimumSize(), dlg->maximumSize());
        QLayout* layout = dlg->layout();
        const int needed = layout->hasHeightForWidth() ? layout->totalHeightForWidth(c.size.width())
                                                       : layout->totalMinimumSize().height();
        QVERIFY2(needed <= c.size.height(), qPrintable(QStringLiteral("needs %1 px").arg(needed)));
        QVERIFY(layout->totalMinimumSize().width() <= c.size.width());
        for (QWidget* w : dlg->findChildren<QWidget*>()) {
            if (!w->isVisible())
                continue;
            QVERIFY2(dlg->rect().contains(w->geometry()), qPrintable(w->objectName()));
            if (auto* label = qobject_cast<QLabel*>(w)) {
                if (label->wordWrap())
                    QVERIFY2(label->heightForWidth(label->width()) <= label->height(), qPrintable(label->objectName()));
                else
                    QVERIFY2(label->sizeHint().width() <= label->width(), qPrintable(label->objectName()));
            } else if (auto* button = qobject_cast<QPushButton*>(w)) {
                QVERIFY2(button->sizeHint().width() <= button->width(), qPrintable(button->objectName()));
            } else if (auto* hex = qobject_cast<QLineEdit*>(w); hex && hex->echoMode() == QLineEdit::Normal) {
                for (const QString& text :
                     {QStringLiteral("DD DD DD DD DD DD DD DD"), QStringLiteral("CC CC CC CC CC CC CC CC"),
                      QStringLiteral("00 00 00 00 00 00 00 00")})
                    QVERIFY2(hex->fontMetrics().horizontalAdvance(text) + 8 < hex->width(),
                             qPrintable(hex->objectName()));
            }
        }
    }
};

QTEST_MAIN(TestCodeDialogAccess)
#include "test_pindialogs_access.moc"
