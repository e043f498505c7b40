#include "ui/AppWindows.h"

#include "ui/About1.h"
#include "ui/CardInfo.h"
#include "ui/HelpForm.h"
#include "ui/Hotplug.h"
#include "ui/MainPt.h"
#include "ui/PinChange.h"
#include "ui/PinUnblock.h"
#include "ui/PinUnblockCR.h"
#include "ui/PukChange.h"
#include "ui/ResourceInit.h"
#include "ui/TarvikStyle.h"

#include "generated/Version.h"

#include <QApplication>
#include <QDir>
#include <QIcon>

void SetUpApplication(QApplication& app)
{
    QApplication::setApplicationName(QStringLiteral("tokarix-pin-tool"));
    QApplication::setApplicationVersion(QString::fromLatin1(kTarvikVersion));
    // Every window's icon, at each size the window manager may show; on Wayland the desktop entry names it.
    QGuiApplication::setDesktopFileName(QStringLiteral("tokarix-pin-tool"));
    EnsureTarvikResources();
    QIcon icon;
    const QDir sizes(QStringLiteral(":/icons"));
    for (const QString& name : sizes.entryList(QDir::Files))
        icon.addFile(sizes.filePath(name));
    QApplication::setWindowIcon(icon);
    InstallQtTranslation(app);
    QApplication::setStyle(new TTarvikStyle);
    // Message boxes, the save dialog and the menus in the windows' family, the menus at the menu bar's size.
    QApplication::setFont(TTarvikStyle::PointFont(9));
    QApplication::setFont(TTarvikStyle::PointFont(8), "QMenu");
}

// Members are created in declaration order: the order the windows are made in.
struct TAppWindows::TDialogs {
    TAboutBox aboutBox;
    THelpDlg helpDlg;
    TPinChangeDlg pinChangeDlg;
    TPukChangeDlg pukChangeDlg;
    TPinUnblockDlg pinUnblockDlg;
    TPinUnblockCrDlg pinUnblockCrDlg;
    TCardInfoDlg cardInfoDlg;
};

TAppWindows::TAppWindows() : FForm1(std::make_unique<TForm1>())
{
    // FDialogs and FHotplug stay null on this path, and the destructor allows for that.
    if (FForm1->QuitRequested())
        return;
    FDialogs = std::make_unique<TDialogs>();
    FForm1->SetDialogs(&FDialogs->aboutBox, &FDialogs->helpDlg, &FDialogs->pinChangeDlg, &FDialogs->pukChangeDlg,
                       &FDialogs->pinUnblockDlg, &FDialogs->pinUnblockCrDlg, &FDialogs->cardInfoDlg);
    FHotplug = std::make_unique<THotplugWatcher>(FForm1.get());
    FHotplug->Start();
    FForm1->SetHotplugWatcher(FHotplug.get());
}

TAppWindows::~TAppWindows()
{
    // The main window must drop its pointer before the watcher behind it is destroyed.
    if (FHotplug)
        FForm1->SetHotplugWatcher(nullptr);
    FHotplug.reset();
    FDialogs.reset();
    FForm1.reset();
}

bool TAppWindows::QuitRequested() const { return FForm1->QuitRequested(); }
