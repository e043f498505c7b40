// The program: the application, Qt's Russian texts, the style, the eight windows created once, the
// reader hotplug watcher, and the message loop until the main window closes.
#include "Hotplug.h"
#include "MainPt.h"
#include "PinChange.h"
#include "PinUnblock.h"
#include "PinUnblockCR.h"
#include "PukChange.h"
#include "TarvikStyle.h"

// TEMPORARY until these windows land; removed before the work is called done.
#if __has_include("About1.h")
#include "About1.h"
#define TARVIK_HAVE_ABOUT
#endif
#if __has_include("HelpForm.h")
#include "HelpForm.h"
#define TARVIK_HAVE_HELP
#endif
#if __has_include("CardInfo.h")
#include "CardInfo.h"
#define TARVIK_HAVE_CARDINFO
#endif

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
#ifdef TARVIK_HAVE_ABOUT
    TAboutBox aboutBox;
    TAboutBox* aboutPtr = &aboutBox;
#else
    TAboutBox* aboutPtr = nullptr;
#endif
#ifdef TARVIK_HAVE_HELP
    THelpDlg helpDlg;
    THelpDlg* helpPtr = &helpDlg;
#else
    THelpDlg* helpPtr = nullptr;
#endif
    TPinChangeDlg pinChangeDlg;
    TPukChangeDlg pukChangeDlg;
    TPinUnblockDlg pinUnblockDlg;
    TPinUnblockCrDlg pinUnblockCrDlg;
#ifdef TARVIK_HAVE_CARDINFO
    TCardInfoDlg cardInfoDlg;
    TCardInfoDlg* cardInfoPtr = &cardInfoDlg;
#else
    TCardInfoDlg* cardInfoPtr = nullptr;
#endif
    form1.SetDialogs(aboutPtr, helpPtr, &pinChangeDlg, &pukChangeDlg, &pinUnblockDlg, &pinUnblockCrDlg, cardInfoPtr);

    // Declared after the windows, so it is stopped before any of them goes away.
    THotplugWatcher hotplug(&form1);
    hotplug.Start();

    form1.show();
    return app.exec();
}
