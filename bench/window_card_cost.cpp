// Cost of the main window's tries refresh (ReadCardState) and of the whole information report, on the
// token in a real reader. The floor beside them is bench_raw_exchange with the same APDUs (card_cost.py
// runs both).
//
//     bench_window_card_cost --reader NAME [--tries N] [--report N] [--report-no-card N]
// Output: one line per measurement kind, "<kind> <n> <median us> <p10 us> <p90 us>". Before measuring,
// the window shows and reads the token once, as it does at start; without measurements that is all.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "card/SupportedCard.h"
#include "ui/CardInfo.h"
#include "ui/MainPt.h"

#include "support/MainWindow.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Summary(const char* kind, std::vector<double> us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::printf("%s %zu %.0f %.0f %.0f\n", kind, us.size(), at(0.5), at(0.1), at(0.9));
    std::fflush(stdout);
}

// One showing of the report: from Execute until the report is in the window. Woken by the report's text
// changing, looked at once the window's event loop is back (the report is appended line by line): a
// polling timer would spin the interface thread while card work runs on another.
double ReportOnce(TCardInfoDlg& dlg, std::shared_ptr<TCardWithPin> card)
{
    Clock::time_point done{};
    auto* report = dlg.findChild<QPlainTextEdit*>(QStringLiteral("Mo1"));
    QTimer look; // local: nothing of this showing fires after it
    look.setSingleShot(true);
    look.setInterval(0);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (done == Clock::time_point{} && dlg.isVisible() && !report->toPlainText().isEmpty()) {
            done = Clock::now();
            dlg.reject();
        }
    });
    const QMetaObject::Connection changed = QObject::connect(report, &QPlainTextEdit::textChanged, &look, [&] {
        if (done == Clock::time_point{} && !look.isActive())
            look.start();
    });
    const auto start = Clock::now();
    dlg.Execute(card, false, QStringLiteral("TX-742"));
    QObject::disconnect(changed);
    return Us(done - start);
}

// Until the window's reading of the counters has ended, woken by its end (no polling delay in the figure).
void WaitForReading(const TForm1& form)
{
    while (form.ReadInFlight())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The main window with its dialogs replaced: the PIN change's stands for no time at all, so what its
// action does after the dialog (the tries refresh) can be timed; card information shows the report.
class TBenchForm : public TForm1 {
public:
    TCardInfoDlg* infoDlg = nullptr;
    Clock::time_point dialogClosed{};
    double reportUs = 0;

protected:
    void ExecuteCardDialog(TCardDialog, std::shared_ptr<TCardWithPin>, bool) override { dialogClosed = Clock::now(); }
    void ExecuteInfoDialog(std::shared_ptr<TCardWithPin> Card, bool, const QString&) override
    {
        reportUs = ReportOnce(*infoDlg, Card);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QString reader;
    int tries = 0, report = 0, reportNoCard = 0;
    const QStringList args = QApplication::arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--reader"))
            reader = args[i + 1];
        else if (args[i] == QLatin1String("--tries"))
            tries = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--report"))
            report = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--report-no-card"))
            reportNoCard = args[i + 1].toInt();
    }
    TForm1::SetCommandLine({});
    TBenchForm form;
    TCardInfoDlg dlg;
    form.infoDlg = &dlg;
    // Shown, the window lists the readers and reads the first; then the token's reader is chosen as the
    // user chooses it. Hidden again, its repaints cost nothing: what is timed is the card work.
    auto& readers = Named<QComboBox>(form, "CbDev");
    const QLabel& pin = Named<QLabel>(form, "LbPin");
    if (!ShowAndSettle(form)) {
        std::fprintf(stderr, "the window did not read the readers\n");
        return 1;
    }
    Named<QTimer>(form, "Timer1").stop();
    const int index = readers.findText(reader, Qt::MatchExactly);
    if (index < 0) {
        std::fprintf(stderr, "no reader %s\n", qPrintable(reader));
        return 1;
    }
    if (readers.currentIndex() != index) {
        readers.setCurrentIndex(index);
        Q_EMIT readers.activated(index);
        WaitForReading(form);
    }
    form.hide();
    if (pin.text() == QLatin1String("-")) {
        std::fprintf(stderr, "no readable token in %s\n", qPrintable(reader));
        return 1;
    }

    // One refresh as the PIN change makes it after its dialog: from the dialog's close until the
    // counters are shown and the action's card object is gone (one more PC/SC call than ReadCardState).
    std::vector<double> us;
    for (int i = 0; i < tries; ++i) {
        Activate(form, "ChangePIN1");
        WaitForReading(form); // the counters are read again on a worker thread
        us.push_back(Us(Clock::now() - form.dialogClosed));
        if (pin.text() == QLatin1String("-")) {
            std::fprintf(stderr, "the tries refresh failed\n");
            return 1;
        }
    }
    Summary("tries", us);

    us.clear();
    for (int i = 0; i < report; ++i) {
        Activate(form, "N5");
        us.push_back(form.reportUs);
    }
    Summary("report", us);
    us.clear();
    for (int i = 0; i < reportNoCard; ++i)
        us.push_back(ReportOnce(dlg, nullptr));
    Summary("report-no-card", us);
    return 0;
}
