// The program: the application, Qt's Russian texts, the style, the eight windows created once, the
// reader hotplug watcher, and the message loop until the main window closes.
#include "About1.h"
#include "CardInfo.h"
#include "HelpForm.h"
#include "Hotplug.h"
#include "MainPt.h"
#include "PinChange.h"
#include "PinUnblock.h"
#include "PinUnblockCR.h"
#include "PukChange.h"
#include "TarvikStyle.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tokarix-pin-tool"));
    QApplication::setApplicationVersion(QStringLiteral("2.09"));
    InstallQtTranslation(app);
    QApplication::setStyle(new TTarvikStyle);

    TForm1 form1; // "-?" shows the switch help here, before any other window exists
    if (form1.QuitRequested())
        return 0;
    TAboutBox aboutBox;
    THelpDlg helpDlg;
    TPinChangeDlg pinChangeDlg;
    TPukChangeDlg pukChangeDlg;
    TPinUnblockDlg pinUnblockDlg;
    TPinUnblockCrDlg pinUnblockCrDlg;
    TCardInfoDlg cardInfoDlg;
    form1.SetDialogs(&aboutBox, &helpDlg, &pinChangeDlg, &pukChangeDlg, &pinUnblockDlg, &pinUnblockCrDlg,
                     &cardInfoDlg);

    // Declared after the windows, so it is stopped before any of them goes away.
    THotplugWatcher hotplug(&form1);
    hotplug.Start();

    form1.show();
    return app.exec();
}
