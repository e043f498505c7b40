// The main window for keyboard and screen-reader users, and Qt's own texts in Russian.
#include "fakes/FakePcsc.h"
#include "support/MainWindow.h"
#include "support/ModalCatcher.h"
#include "ui/MainPt.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest>

namespace {

QString AccessibleName(QObject* object)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// A TX-742 in "Reader A" whose every counter reads 3.
void InsertTx742(FakePcsc& pcsc)
{
    pcsc.AddReader("Reader A");
    pcsc.InsertCard("Reader A", "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 42");
    pcsc.SetCardHandler("Reader A", [](const fake::Bytes&) { return fake::Bytes{0x33, 0x90, 0x00}; });
}

} // namespace

class TestMainwinAccess : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { TForm1::SetCommandLine({}); }

    // Catches: a control or value label that a screen reader announces without a name (a value label
    // read as a bare "-"), or a menu item without its text.
    void EveryControlHasAnAccessibleName()
    {
        FakePcsc pcsc;
        pcsc.AddReader("Reader A");
        TSettledForm form;
        QVERIFY(ShowAndSettle(form));
        auto& list = Named<QComboBox>(form, "CbDev");

        QList<QWidget*> widgets;
        for (QWidget* w : form.findChildren<QWidget*>()) {
            if (w->isVisibleTo(&form)
                && (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w)))
                widgets << w;
        }
        QVERIFY(widgets.contains(&Named<QPushButton>(form, "BtUnblock")));
        QVERIFY(widgets.contains(&Named<QLabel>(form, "LbPuk")));
        for (QWidget* w : widgets) {
            if (w != &list)
                QVERIFY2(!AccessibleName(w).isEmpty(), qPrintable(w->objectName()));
        }
        // On Linux a drop-down list's accessible name is its current entry; it is named by the label
        // it is related to.
        QCOMPARE(list.accessibleName(), QStringLiteral("Устройство"));
        QAccessibleInterface* listInterface = QAccessible::queryAccessibleInterface(&list);
        bool labelled = false;
        for (const auto& relation : listInterface->relations(QAccessible::Label))
            labelled |= relation.first->object() == &Named<QLabel>(form, "Label1");
        QVERIFY(labelled);

        // Menus and their items, reached through the menu bar's accessible tree.
        for (QAction* action : form.menuBar()->actions()) {
            QVERIFY(!action->text().isEmpty());
            QVERIFY2(action->text().contains(QLatin1Char('&')), qPrintable(action->text()));
            for (QAction* item : action->menu()->actions())
                QVERIFY(item->isSeparator() || !item->text().isEmpty());
        }
        QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(form.menuBar());
        QVERIFY(bar);
        QCOMPARE(bar->childCount(), 3);
        for (int i = 0; i < bar->childCount(); ++i)
            QVERIFY(!bar->child(i)->text(QAccessible::Name).isEmpty());
    }

    // Catches: a value a screen reader's review mode cannot read (kept only in the description, or only
    // the caption as the name), or a name left behind when the value changes (token read, token gone).
    void ValuesAreReadWithTheirCaptions()
    {
        FakePcsc pcsc;
        InsertTx742(pcsc);
        TSettledForm form;
        QVERIFY(ShowAndSettle(form));
        const auto names = [&form] {
            QStringList read;
            for (const char* name : {"LbType", "LbPin", "LbPuk"})
                read << AccessibleName(&Named<QLabel>(form, QLatin1String(name)));
            return read;
        };
        const QString type = Named<QLabel>(form, "LbType").text();
        QVERIFY(!type.startsWith(u'<') && type != QLatin1String("-"));
        QCOMPARE(names(), (QStringList{QStringLiteral("Тип носителя: ") + type, QStringLiteral("ПИН-код: 3 попытки"),
                                       QStringLiteral("Код разблокировки: административный")}));

        pcsc.RemoveCard("Reader A");
        QTRY_COMPARE(names(), (QStringList{QStringLiteral("Тип носителя: <носитель не подключен>"),
                                           QStringLiteral("ПИН-код: -"), QStringLiteral("Код разблокировки: -")}));
        for (const char* name : {"LbType", "LbPin", "LbPuk"}) {
            QAccessibleInterface* iface =
                QAccessible::queryAccessibleInterface(&Named<QLabel>(form, QLatin1String(name)));
            QVERIFY2(iface->text(QAccessible::Description).isEmpty(), name); // not read twice
        }
    }

    // Catches: a tab order that skips a control or wanders off the window's order.
    void TabOrderFollowsTheWindow()
    {
        FakePcsc pcsc;
        InsertTx742(pcsc);
        TSettledForm form;
        QVERIFY(ShowAndSettle(form));
        QStringList order;
        QWidget* first = &Named<QComboBox>(form, "CbDev");
        QWidget* w = first;
        do {
            if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&form))
                order << w->objectName();
            w = w->nextInFocusChain();
        } while (w != first);
        QCOMPARE(order, (QStringList{"CbDev", "BtChangePin", "BtUnblock"}));
    }

    // Catches: Qt's translation not found or not installed, which leaves message boxes in English.
    void MessageBoxButtonsReadRussian()
    {
        const QString file = QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_ru.qm");
        QVERIFY2(QFile::exists(file), "qt6-translations-l10n must be installed by the setup script");
        QVERIFY(InstallQtTranslation(*QCoreApplication::instance()));
        FakePcsc pcsc;
        TSettledForm form;
        TModalCatcher catcher;
        catcher.SetAnswer(QMessageBox::No);
        QCOMPARE(ShowOwnedMessageBox(&form, QStringLiteral("?"), TMsgKind::Warning, QMessageBox::Yes), QMessageBox::No);
        QCOMPARE(catcher.Caught().size(), 1);
        QStringList buttons = catcher.Caught().first().buttonTexts;
        buttons.sort();
        QCOMPARE(buttons, (QStringList{QStringLiteral("Да"), QStringLiteral("Нет")}));
    }

    // Catches: a message box that a screen reader does not announce as an alert, or announces without
    // its text (the user would hear only the title).
    void MessageBoxIsReadAsAlert()
    {
        FakePcsc pcsc;
        TSettledForm form;
        TModalCatcher catcher;
        QAccessible::Role role = QAccessible::NoRole;
        QString spoken;
        catcher.SetHandler([&](QWidget* window) {
            if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(window)) {
                role = iface->role();
                spoken = iface->text(QAccessible::Name) + u'\n' + iface->text(QAccessible::Description) + u'\n'
                         + iface->text(QAccessible::Value);
            }
        });
        ShowOwnedMessageBox(&form, QStringLiteral("Носитель не может быть разблокирован."), TMsgKind::Information);
        QCOMPARE(catcher.Caught().size(), 1);
        QCOMPARE(role, QAccessible::AlertMessage);
        QVERIFY2(spoken.contains(QStringLiteral("Носитель не может быть разблокирован.")), qPrintable(spoken));
    }
};

QTEST_MAIN(TestMainwinAccess)
#include "test_mainwin_access.moc"
