#include "report/CardReport.h"

#include "common/Hex.h"
#include "common/Utf8.h"

#include "card/Pcsc.h"
#include "card/PinPad.h"
#include "card/SupportedCard.h"
#include "card/TransactionGuard.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace {

// The service-pack text was always cut by UTF-16 code units, the window's measure of text.
constexpr std::size_t kMaxServicePackUnits = 128;

const char* const kModules[] = {"kmccnt.dll",         "kmccnt03.dll", "kmcdll.dll",   "Qv742CryptokiD.dll",
                                "QvSW1CryptokiD.dll", "QvC742d1.dll", "QvCngUa1.dll", "qvCspua1.dll"};
const char* const kServices[] = {"SCardSvr", "CertPropSvc", "ServiceKmc", "KmcServices"};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Every byte that is not part of a well-formed sequence becomes U+FFFD, one per byte, as the window's
// decoding has always shown it.
std::string ValidUtf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = Utf8SequenceLength(s, i)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            ++i;
        }
    }
    return out;
}

// A text from outside (PC/SC, the card layer, the system) as the window decodes it: one leading byte
// order mark dropped, malformed bytes replaced.
std::string Shown(std::string_view s)
{
    if (s.starts_with(kBom))
        s.remove_prefix(kBom.size());
    return ValidUtf8(s);
}

// At most `units` UTF-16 code units of valid UTF-8; a character cut in half leaves U+FFFD.
std::string CutUtf16(const std::string& s, std::size_t units)
{
    std::size_t used = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = std::max<std::size_t>(Utf8SequenceLength(s, i), 1);
        const std::size_t need = n == 4 ? 2 : 1;
        if (used + need > units)
            return used < units ? s.substr(0, i) + std::string(kReplacement) : s.substr(0, i);
        used += need;
        i += n;
    }
    return s;
}

// Length of the line break at s[i] (CR LF, CR, LF, and the paragraph and frame marks the text view
// also starts a new line at); 0 when there is none.
std::size_t BreakLength(std::string_view s, std::size_t i)
{
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("\r\n"))
        return 2;
    if (rest[0] == '\r' || rest[0] == '\n')
        return 1;
    for (std::string_view mark : {"\xE2\x80\xA9", "\xEF\xB7\x90", "\xEF\xB7\x91"}) // U+2029, U+FDD0, U+FDD1
        if (rest.starts_with(mark))
            return mark.size();
    return 0;
}

// Appends valid UTF-8 text; every line break in it starts a new line of the report.
void AddLine(std::vector<std::string>& lines, const std::string& text)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t n = BreakLength(text, i)) {
            lines.push_back(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    lines.push_back(text.substr(start));
}

std::string Padded(const std::string& name, std::size_t width)
{
    std::string s = name + ": ";
    if (s.size() < width)
        s.append(width - s.size(), ' ');
    return s;
}

} // namespace

TCardReport::TCardReport(TCardWithPin* card, platform::IPlatform& os, std::string typeText)
    : FCard(card), FOs(os), FTypeText(std::move(typeText))
{
}

TReport TCardReport::Build()
{
    TReport report;
    try {
        AddCardSection(report.lines);
    } catch (const std::exception& e) {
        report.failure = e.what();
        return report;
    }
    AddSystemSection(report.lines);
    AddReaderSection(report.lines);
    return report;
}

void TCardReport::AddCardSection(std::vector<std::string>& lines, const std::atomic<bool>* cancel)
{
    if (!FCard) {
        AddLine(lines, "Носитель не подключен");
        return;
    }
    TCardWithPin& card = *FCard;
    if (!card.ConnectCard()) {
        AddLine(lines, "Ошибка работы к носителем\r\n" + Shown(card.GetErrorText()));
        return;
    }
    // A report is only read: without the transaction it still reads what it can.
    const TTransactionGuard guard(card);
    if (cancel && *cancel)
        return; // given up while the transaction was waited for

    AddLine(lines, "-------- KmcInfo --------");
    AddLine(lines, "RDR " + Shown(card.FReaderName));
    AddLine(lines, "TPE " + ValidUtf8(FTypeText));
    std::uint8_t uid[8] = {};
    card.GetCardUid(uid);
    std::uint8_t reversed[8];
    for (int i = 0; i < 8; ++i)
        reversed[i] = uid[7 - i];
    AddLine(lines, "UID " + HexBytes(reversed, 8));

    // The plain card stands for a token no family applies to: it has no model and no applications.
    if (typeid(card) == typeid(TCardWithPin)) {
        AddLine(lines, "ORD <unknown card type>");
        return;
    }
    std::string model;
    card.GetModelName(model);
    AddLine(lines, "ORD " + Shown(model));
    std::string version;
    card.GetTokenVersion(version);
    if (version.empty())
        version = "-";
    AddLine(lines, "MDL " + Shown(version));

    if (!card.SelectApplication()) {
        AddLine(lines, "Ошибка:  " + Shown(card.GetErrorText()));
        return;
    }
    AddLine(lines, "PIN " + FormatTries(card.GetPinTries()));
    AddLine(lines, "PUK " + FormatTries(card.GetPukTries()));
    AddLine(lines, "CR  " + FormatTries(card.GetResponseTries()));

    card.SelectDataArea();
    int containerVersion = -1, containerSize = -1, capacity = -1;
    card.GetContainerInfo(containerVersion, containerSize, capacity);
    if (containerSize < 0)
        AddLine(lines, "CNT -");
    else
        AddLine(lines, "CNT V" + std::to_string(containerVersion) + " Sz=" + std::to_string(containerSize));
}

void TCardReport::AddSystemSection(std::vector<std::string>& lines)
{
    AddLine(lines, "");
    AddLine(lines, "-------- OS Info --------");
    const platform::OsVersion v = FOs.GetOsVersion();
    std::string line = "OS Version: " + std::to_string(v.major) + "." + std::to_string(v.minor);
    if (FOs.IsServerR2())
        line += " R2";
    line += FOs.IsWow64Os() ? " (x64)" : " (x86)";
    line += " " + CutUtf16(Shown(v.servicePack), kMaxServicePackUnits);
    AddLine(lines, line);
    AddLine(lines, std::string("Remote Session: ") + (FOs.IsRemoteSession() ? "YES" : "NO"));

    AddLine(lines, "----- PC/SC Devices -----");
    for (const std::string& name : TTarvikCard().ReaderNames())
        AddLine(lines, Shown(name));

    AddLine(lines, "-------- Modules --------");
    for (const char* m : kModules)
        AddLine(lines, ModuleLine(m));
    AddLine(lines, "------- Services --------");
    for (const char* s : kServices)
        AddLine(lines, ServiceLine(s));
}

void TCardReport::AddReaderSection(std::vector<std::string>& lines, const std::atomic<bool>* cancel)
{
    AddLine(lines, "");
    AddLine(lines, "---- Reader Features ----");
    const auto yesNo = [](bool yes) { return std::string(yes ? "YES" : "NO"); };
    const auto number = [](int value) { return value < 0 ? std::string("-") : std::to_string(value); };
    const auto id = [](int value) {
        return value < 0 ? std::string("-") : HexValue(static_cast<std::uint32_t>(value), 4);
    };
    for (const std::string& name : TTarvikCard().ReaderNames()) {
        if (cancel && *cancel)
            return;
        AddLine(lines, Shown(name));
        const std::optional<TReaderCapabilities> c = ReadReaderCapabilities(name);
        if (!c) {
            AddLine(lines, "  -"); // the reader could not be asked
            continue;
        }
        AddLine(lines, "  Keypad:  verify " + yesNo(c->keypadVerify) + ", modify " + yesNo(c->keypadModify));
        AddLine(lines, "  Display: " + yesNo(c->display));
        AddLine(lines, "  Length:  min " + number(c->minLength) + ", max " + number(c->maxLength));
        AddLine(lines, "  Vendor:  " + id(c->vendorId));
        AddLine(lines, "  Product: " + id(c->productId));
    }
}

std::string TCardReport::FormatTries(int value)
{
    if (value < 0)
        return "-";
    return std::to_string(value & 0x0F) + "/" + std::to_string(value >> 4);
}

std::string TCardReport::ModuleLine(const std::string& name) const
{
    const std::string line = Padded(name, 21);
    const auto version = FOs.GetModuleVersion(name);
    if (!version)
        return line + "-";
    const std::uint64_t v = *version;
    return line + std::to_string((v >> 48) & 0xFFFF) + "." + std::to_string((v >> 32) & 0xFFFF) + "."
           + std::to_string((v >> 16) & 0xFFFF) + "." + std::to_string(v & 0xFFFF);
}

std::string TCardReport::ServiceLine(const std::string& name) const
{
    const std::string line = Padded(name, 18);
    switch (FOs.GetServiceState(name)) {
    case platform::ServiceState::Unknown: return line + "unknown";
    case platform::ServiceState::NotInstalled: return line + "not installed";
    case platform::ServiceState::Running: return line + "running";
    case platform::ServiceState::NotRunning: break;
    }
    return line + "not running";
}

std::optional<TReaderCapabilities> ReadReaderCapabilities(const std::string& reader)
{
    pcsc::IPcsc& seam = pcsc::Provider();
    pcsc::Context context = 0;
    if (seam.EstablishContext(pcsc::kScopeUser, context) != pcsc::kSuccess)
        return std::nullopt;
    pcsc::Result result = pcsc::kSuccess;
    pinpad::ReaderFeatures f = pinpad::DiscoverReader(seam, context, reader, result);
    seam.ReleaseContext(context);
    if (result != pcsc::kSuccess)
        return std::nullopt;
    f.turnedOff = false; // the switch says what the program does, not what the reader has
    return TReaderCapabilities{
        f.KeypadVerify(), f.KeypadModify(), f.HasDisplay(), f.minPinSize, f.maxPinSize > 0 ? f.maxPinSize : -1,
        f.vendorId,       f.productId};
}

std::string ReportText(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

std::string ShownText(std::string_view text) { return Shown(text); }
