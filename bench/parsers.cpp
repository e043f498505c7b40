// Growth of every reader of outside input with the size of its input: each case is timed at 1x, 2x, 4x
// and 8x of a large input, in one run, and the ratio of each doubling is printed (about 2 is linear,
// about 4 quadratic).
//   bench_parsers [--scale F] [--only NAME] [--give-up SECONDS]
// --scale multiplies every base size; a case whose run takes longer than --give-up seconds (default 120)
// is not run at the next size, nor again. Each time is the best of at least three runs.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QTextBrowser>
#include <QTextDocument>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/DataStore.h"
#include "archive/KeySets.h"
#include "platform/ModuleLocator.h"
#include "platform/OsFacts.h"
#include "platform/WineRegistry.h"
#include "ui/RtfReader.h"

namespace {

using Clock = std::chrono::steady_clock;

// The registry text doubles each backslash of this path, as the format escapes them, while the
// name handed to the parser has single ones.
const std::string kWanted = "Software\\Quorvi\\Provider";

// Puts all the values under the key that is asked for, so the size of one wanted key grows and not
// the number of keys.
std::string RegistryOneKey(std::size_t values)
{
    std::string t = "WINE REGISTRY Version 2\n[Software\\\\Quorvi\\\\Provider] 1700000000\n";
    for (std::size_t i = 0; i < values; ++i)
        t += "\"Value " + std::to_string(i) + "\"=\"text " + std::to_string(i) + "\"\n";
    return t;
}

// No key here matches kWanted, so this case times passing over keys nobody asked for. Each takes
// five lines, among them a #time line and a hex value that a trailing backslash continues on the
// next line.
std::string RegistryManyKeys(std::size_t keys)
{
    std::string t = "WINE REGISTRY Version 2\n";
    for (std::size_t i = 0; i < keys; ++i)
        t += "[Software\\\\Other\\\\Key " + std::to_string(i) + "] 1700000000\n#time=1da1b2c3d4e5f60\n"
             + "\"Data\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,\\\n  14,15\n"
             + "\"Name\"=\"value\"\n";
    return t;
}

// The only key set comes after all the comments, so a reader must get through every one of them to
// reach it. The size counts comment lines alone; the set adds six more.
std::string KeySetText(std::size_t comments)
{
    std::string t;
    for (std::size_t i = 0; i < comments; ++i)
        t += "# comment line " + std::to_string(i) + "\n";
    t += "[default]\nfile_key=00112233445566778899AABBCCDDEEFF\nfile_iv=00112233445566778899AABBCCDDEEFF\n"
         "header_key=00112233445566778899AABBCCDDEEFF\nheader_iv=00112233445566778899AABBCCDDEEFF\n"
         "salt=0011223344556677\n";
    return t;
}

// PRETTY_NAME stands on the last line, behind values with escaped quotes, so finding it means
// going through the whole text.
std::string OsRelease(std::size_t lines)
{
    std::string t;
    for (std::size_t i = 0; i < lines; ++i)
        t += "VARIANT_" + std::to_string(i) + "=\"Some \\\"quoted\\\" value\"\n";
    return t + "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
}

// Appends the value in the byte order of the machine that runs the benchmark.
void Put32(std::string& b, std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }

// A loader cache in the new format; with `shared` every entry names one long string (a hostile cache).
std::string LoaderCache(std::size_t entries, bool shared)
{
    std::string strings;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
    // String offsets count from the start of the cache, so they begin after the header (20 + 4 + 4
    // + 20 = 48 bytes) and 24 bytes per entry. With two entries, base is 96.
    const std::uint32_t base = static_cast<std::uint32_t>(48 + entries * 24);
    // The one name grows with the entry count: 2,000 entries share a name of 48,000 bytes. A
    // reader that copies or scans it for each entry does four times the work when the size
    // doubles.
    if (shared) {
        strings.assign(entries * 24, 'a');
        strings += '\0';
    }
    for (std::size_t i = 0; i < entries; ++i) {
        if (shared) {
            offsets.emplace_back(base, base);
            continue;
        }
        const std::string key = "lib" + std::to_string(i) + ".so.1";
        const std::string value = "/usr/lib/x86_64-linux-gnu/" + key;
        // Must come before the strings are appended, as their current length is this entry's
        // position. With two entries, "lib0.so.1" is at 96 and its path at 96 + 9 + 1 = 106.
        offsets.emplace_back(base + strings.size(), base + strings.size() + key.size() + 1);
        strings += key + '\0' + value + '\0';
    }
    std::string b = "glibc-ld.so.cache1.1";
    Put32(b, static_cast<std::uint32_t>(entries));
    Put32(b, static_cast<std::uint32_t>(strings.size()));
    b.append(20, '\0'); // flags, padding, extension offset, unused
    // Four 32-bit fields and eight zero bytes make the 24 bytes per entry that base counts on;
    // changing one without the other shifts every offset.
    for (const auto& [key, value] : offsets) {
        Put32(b, 0x0303);
        Put32(b, key);
        Put32(b, value);
        Put32(b, 0);
        b.append(8, '\0');
    }
    return b + strings;
}

// Every paragraph carries the same bullet mark, so neighbours can join into one long list.
QByteArray RtfBullets(std::size_t items)
{
    QByteArray t = "{\\rtf1\\ansi\\ansicpg1251 ";
    for (std::size_t i = 0; i < items; ++i)
        t += "\\pard{\\*\\pn\\pnlvlblt}item " + QByteArray::number(static_cast<qulonglong>(i)) + "\\par";
    return t + "}";
}

// Even items are numbered and odd ones bulleted, so no paragraph has the same kind of list as the
// one before it.
QByteArray RtfAlternatingLists(std::size_t items)
{
    QByteArray t = "{\\rtf1\\ansi\\ansicpg1251 ";
    for (std::size_t i = 0; i < items; ++i)
        t += (i % 2 ? "\\pard{\\*\\pn\\pnlvlblt}b\\par" : "\\pard{\\*\\pn\\pnlvlbody\\pndec}n\\par");
    return t + "}";
}

// The single \par at the end keeps all runs in one paragraph. The space after \b or \b0 only ends
// the control word, so the text is an unbroken row of "w".
QByteArray RtfToggles(std::size_t toggles)
{
    QByteArray t = "{\\rtf1\\ansi\\ansicpg1251 ";
    for (std::size_t i = 0; i < toggles; ++i)
        t += (i % 2 ? "\\b0 w" : "\\b w");
    return t + "\\par}";
}

// Reads an RTF document into a view as the help window does and lays it out.
void ReadIntoView(const QByteArray& rtf)
{
    QTextBrowser view;
    view.resize(620, 260);
    TRtfReader::Read(rtf, *view.document());
    // Asking for the size makes Qt finish the layout, which it may otherwise put off; without this
    // call the time could leave part of it out.
    view.document()->documentLayout()->documentSize();
}

// Works in two stages: prepare builds the input untimed, and the function it returns is what gets
// timed, as often as needed. That function shares ownership of its input, so it can be copied and
// outlives prepare.
struct TCase {
    const char* name;
    const char* unit;
    std::size_t base;
    // Makes the input for a size and returns the call to time.
    std::function<std::function<void()>(std::size_t)> prepare;
};

std::vector<TCase> Cases()
{
    return {
        {"wine registry, values of one key", "values", 5000,
         [](std::size_t n) {
             auto text = std::make_shared<std::string>(RegistryOneKey(n));
             return [text] { platform::ParseWineRegistry(*text, {kWanted}); };
         }},
        {"wine registry, keys", "keys", 20000,
         [](std::size_t n) {
             auto text = std::make_shared<std::string>(RegistryManyKeys(n));
             return [text] { platform::ParseWineRegistry(*text, {kWanted}); };
         }},
        {"key-set file", "lines", 20000,
         [](std::size_t n) {
             auto text = std::make_shared<std::string>(KeySetText(n));
             return [text] { ParseKeySets(*text, "/bench/keysets.ini"); };
         }},
        {"os-release", "lines", 20000,
         [](std::size_t n) {
             auto text = std::make_shared<std::string>(OsRelease(n));
             return [text] { platform::PrettyNameFromOsRelease(*text); };
         }},
        {"loader cache", "entries", 20000,
         [](std::size_t n) {
             auto cache = std::make_shared<std::string>(LoaderCache(n, false));
             return [cache] { platform::ParseLoaderCache(*cache); };
         }},
        {"loader cache, one shared name", "entries", 2000,
         [](std::size_t n) {
             auto cache = std::make_shared<std::string>(LoaderCache(n, true));
             return [cache] { platform::ParseLoaderCache(*cache); };
         }},
        {"RTF, one bulleted list", "items", 2500,
         [](std::size_t n) {
             auto rtf = std::make_shared<QByteArray>(RtfBullets(n));
             return [rtf] { ReadIntoView(*rtf); };
         }},
        {"RTF, lists of one item each", "items", 2500,
         [](std::size_t n) {
             auto rtf = std::make_shared<QByteArray>(RtfAlternatingLists(n));
             return [rtf] { ReadIntoView(*rtf); };
         }},
        {"RTF, bold toggles in one paragraph", "runs", 2500,
         [](std::size_t n) {
             auto rtf = std::make_shared<QByteArray>(RtfToggles(n));
             return [rtf] { ReadIntoView(*rtf); };
         }},
        {"store, entries opened and saved", "entries", 5000,
         [](std::size_t n) {
             // Here filling the store is part of the timed work, and each run starts with a new
             // store so that entries don't pile up between runs.
             return [n] {
                 TRarDataStore store;
                 for (std::size_t i = 0; i < n; ++i)
                     store.AppendLine(store.OpenEntry("card\\file" + std::to_string(i) + ".bin"), "data");
                 std::ostringstream out;
                 store.SaveToStream(out);
             };
         }},
    };
}

double Once(const std::function<void()>& call)
{
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    double scale = 1;
    double giveUp = 120;
    std::string only;
    // Switches are read in pairs; an unknown pair is skipped, and a last switch without a value is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--scale"))
            scale = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--only"))
            only = argv[i + 1];
        else if (!std::strcmp(argv[i], "--give-up"))
            giveUp = std::atof(argv[i + 1]);
    }
    // Has to precede QApplication, which picks its platform plugin when constructed. A value
    // already set by the user is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::printf("%-38s %8s %12s %12s %12s %12s   %s\n", "case", "1x size", "1x", "2x", "4x", "8x",
                "ratio per doubling");
    for (const TCase& c : Cases()) {
        // Matches part of the name, case-sensitively: "--only RTF" runs three cases.
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos)
            continue;
        const auto n0 = static_cast<std::size_t>(static_cast<double>(c.base) * scale);
        // The sizes take turns, round after round, and each keeps its best time: a burst of load on a
        // shared machine then spoils one round of every size rather than all rounds of one size.
        std::vector<std::function<void()>> calls;
        double t[4] = {};
        int done = 0;
        for (; done < 4; ++done) {
            // Shifting gives the four sizes: 5000 becomes 5000, 10000, 20000 and 40000.
            calls.push_back(c.prepare(n0 << done));
            t[done] = Once(calls.back());
            if (t[done] > giveUp) {
                // The break skips the loop's own increment, so the slow size is counted here and
                // still printed. If 4x is too slow, done is 3, 8x shows "-" and two ratios follow.
                ++done;
                break;
            }
        }
        double spent = 0;
        // The runs above count as the first round, so two more always follow, then others until
        // two seconds are spent or 20 rounds are reached. If the last size went over the limit,
        // nothing is repeated and each size keeps its single time.
        for (int round = 1; round < 20 && (round < 3 || spent < 2.0) && t[done - 1] <= giveUp; ++round) {
            for (int k = 0; k < done; ++k) {
                const double once = Once(calls[static_cast<std::size_t>(k)]);
                t[k] = std::min(t[k], once);
                spent += once;
            }
        }
        std::printf("%-38s %8zu", c.name, n0);
        // Goes over all four sizes, not just those run, to keep the columns aligned.
        for (int k = 0; k < 4; ++k)
            k < done ? std::printf(" %9.3f ms", t[k] * 1000) : std::printf(" %12s", "-");
        std::printf("  ");
        for (int k = 1; k < done; ++k)
            std::printf(" %5.2f", t[k] / t[k - 1]);
        std::printf("  (%s)\n", c.unit);
        // Shows each row as soon as its case ends, even when the output goes to a pipe or file.
        std::fflush(stdout);
    }
    return 0;
}
