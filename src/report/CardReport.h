// The information report: a card section (reader, type, identity, model, token version, tries counters,
// container), a system section (OS version, remote session, PC/SC readers, module versions, service
// states) and a section of what each reader itself offers (keypad, display, code lengths, USB
// identifiers), as UTF-8 lines. The information window shows exactly these lines; the terminal mode prints
// them. No Qt.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TCardWithPin;

namespace platform {
class IPlatform;
}

struct TReport {
    // One entry per line as the window shows it: valid UTF-8, no line break inside (a text that holds
    // one, a reader name or an error text, becomes several lines).
    std::vector<std::string> lines;
    // what() of an exception that left the card section: the lines then end with what came before it
    // and the system section is missing.
    std::optional<std::string> failure;
};

class TCardReport {
public:
    // card: borrowed, may be null (the report then says no token is attached). The card section connects
    // it and leaves it connected: the support archive reads the reader's version through that connection.
    // typeText: the main window's card type caption, UTF-8.
    TCardReport(TCardWithPin* card, platform::IPlatform& os, std::string typeText);

    // The card section, the system section, then the readers' section. An exception other than a
    // std::exception passes through; the card's transaction has been ended either way.
    TReport Build();

    // The sections one at a time. What a section appended stays in lines when it raises.
    // cancel (may be null) is looked at once the card's transaction is granted: when set, nothing is sent
    // and nothing appended.
    void AddCardSection(std::vector<std::string>& lines, const std::atomic<bool>* cancel = nullptr);
    void AddSystemSection(std::vector<std::string>& lines);
    // Each reader of the PC/SC list with what it offers, asked over connections of their own that claim no
    // token: it waits while another program holds a reader's token in a transaction, so it belongs off the
    // interface thread. cancel (may be null) is looked at before each reader; when set, the section ends.
    void AddReaderSection(std::vector<std::string>& lines, const std::atomic<bool>* cancel = nullptr);

    // "remaining/maximum" of a tries counter (2/3 for 0x32), "-" for a failed query (any negative value).
    static std::string FormatTries(int value);
    // "name: " padded with blanks to 21 characters, then the module's four-part version or "-". ASCII names.
    std::string ModuleLine(const std::string& name) const;
    // "name: " padded with blanks to 18 characters, then "running", "not running", "not installed" or
    // "unknown" (no service manager). ASCII names.
    std::string ServiceLine(const std::string& name) const;

private:
    TCardWithPin* FCard;
    platform::IPlatform& FOs;
    std::string FTypeText;
};

// What a reader itself offers: its keypad as the dialogs would use it (whatever TARVIK_NO_PINPAD says:
// that is what the program does, not what the reader has), its display, its own code-length limits and
// its USB identifiers (-1 where the reader did not tell them).
struct TReaderCapabilities {
    bool keypadVerify = false;
    bool keypadModify = false;
    bool display = false;
    int minLength = -1;
    int maxLength = -1;
    int vendorId = -1;
    int productId = -1;
};
// The reader's capabilities over a direct connection of its own, which claims no token (it waits while
// another program holds the reader's token in a transaction). Empty when the reader cannot be asked.
std::optional<TReaderCapabilities> ReadReaderCapabilities(const std::string& reader);

// The lines each followed by CR LF: the clipboard's text and the report part of the archive's "info.txt".
std::string ReportText(const std::vector<std::string>& lines);
// A text from outside (PC/SC, the card layer, the system) as the window shows it: valid UTF-8 (each byte
// of a malformed sequence becomes U+FFFD), one leading byte order mark dropped.
std::string ShownText(std::string_view text);
