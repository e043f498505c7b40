// Cost of the main window's tries refresh (ReadCardState) and of the whole information report, on the
// token in a real reader. The floor beside them is bench_raw_exchange with the same APDUs (card_cost.py
// runs both).
//
//     bench_window_card_cost --reader NAME [--tries N] [--report N] [--report-no-card N]
// Output: one line per measurement kind, "<kind> <n> <median us> <p10 us> <p90 us>".
#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "card/SupportedCard.h"
#include "card/TarvikCard.h"
#include "ui/CardInfo.h"
#include "ui/MainPt.h"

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

// One showing of the report: from Execute until the report is in the window.
double ReportOnce(TCardInfoDlg& dlg, TCardWithPin* card)
{
    Clock::time_point done{};
    const auto* report = dlg.findChild<QPlainTextEdit*>(QStringLiteral("Mo1"));
    QTimer check;
    check.setInterval(0);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (dlg.isVisible() && !report->toPlainText().isEmpty()) {
            done = Clock::now();
            check.stop();
            dlg.reject();
        }
    });
    check.start();
    const auto start = Clock::now();
    dlg.Execute(card, false, QStringLiteral("TX-742"));
    return Us(done - start);
}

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
    TForm1 form;
    form.Timer1->stop();
    std::uint8_t atr[kReaderAtrSize] = {};
    int atrLen = 0;
    {
        TTarvikCard probe;
        probe.GetReaderAtr(reader.toStdString(), atr, atrLen);
    }
    if (atrLen == 0) {
        std::fprintf(stderr, "no token in %s\n", qPrintable(reader));
        return 1;
    }
    form.RecognizeCardType(atr, atrLen);
    form.FReader = reader;
    form.FState = dsRecognised;
    const std::uint8_t cardType = form.FCardType;

    std::vector<double> us;
    for (int i = 0; i < tries; ++i) {
        form.FCardType = cardType;
        const auto start = Clock::now();
        form.ReadCardState();
        us.push_back(Us(Clock::now() - start));
        if (form.FPinTries < 0) {
            std::fprintf(stderr, "the tries refresh failed\n");
            return 1;
        }
    }
    Summary("tries", us);

    TCardInfoDlg dlg;
    us.clear();
    for (int i = 0; i < report; ++i) {
        form.FCardType = cardType;
        std::unique_ptr<TCardWithPin> card = form.CreateCardObject();
        us.push_back(ReportOnce(dlg, card.get()));
    }
    Summary("report", us);
    us.clear();
    for (int i = 0; i < reportNoCard; ++i)
        us.push_back(ReportOnce(dlg, nullptr));
    Summary("report-no-card", us);
    return 0;
}
