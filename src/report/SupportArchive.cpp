/*
 * Collects support data into a TDataStore and saves it as an archive file. TSupportArchive
 * supplies the content in two steps: first info.txt with versions, ATR and the report, then the
 * card's exported data and some registry keys. TArchiveSave wraps the same steps in Begin and
 * Finish, which must run in that order because Begin creates the store that Finish fills further
 * and writes. Both turn a std::exception into a false result with a reason in FFailure; other
 * exceptions pass through.
 */
#include "report/SupportArchive.h"

#include "common/Hex.h"

#include "generated/Version.h"

#include "archive/DataStore.h"
#include "card/Pcsc.h"
#include "card/SupportedCard.h"
#include "platform/Platform.h"
#include "platform/RegistryExport.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The five registry keys exported into the archive, under the local machine hive.
const char* const kRegistryKeys[] = {
    "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\Quorvi Tokarix742 v1",
    "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Microsoft Base Smart Card Crypto Provider",
    "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Quorvi Cryptographic Provider",
    // One key, one literal: a split one reads like two array elements.
    // clang-format off
    "HKLM\\SOFTWARE\\Microsoft\\Cryptography\\OID\\EncodingType 1\\CryptDllImportPublicKeyInfoEx\\1.2.804.2.1.1.1.1.3.1.1",
    // clang-format on
    "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify\\ScCertProp",
};
constexpr std::size_t kHivePrefixLength = 5; // "HKLM\"

// Works on a plain char of any value, whereas the library's isspace is undefined for negative
// ones, and does not depend on the locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

std::string KeySetSelector(bool keySet1) { return keySet1 ? "1" : "*"; }

std::string VersionCaption() { return std::string("Version ") + kTarvikVersion; }

// Gives the last word: "Version 1.2 " is trimmed and yields "1.2". A caption without an inner
// space is returned whole, and one of blanks alone gives an empty string. Only a space splits
// words; a tab inside stays.
std::string VersionFromCaption(const std::string& caption)
{
    std::size_t begin = 0, end = caption.size();
    while (begin < end && IsBlank(caption[begin]))
        ++begin;
    while (end > begin && IsBlank(caption[end - 1]))
        --end;
    const std::string s = caption.substr(begin, end - begin);
    const std::size_t blank = s.rfind(' ');
    return blank == std::string::npos ? s : s.substr(blank + 1);
}

TSupportArchive::TSupportArchive(TCardWithPin* card, platform::IPlatform& os) : FCard(card), FOs(os) {}

// Without a card the entry holds just the VER line and the report. With one, the card should still
// be connected from building the report, since the reader's version is read over that connection.
void TSupportArchive::AddInfoEntry(TDataStore& store, const std::string& versionCaption, const std::string& reportText)
{
    const int info = store.OpenEntry("info.txt");
    store.AppendLine(info, "VER = " + VersionFromCaption(versionCaption));
    if (FCard) {
        std::uint8_t atr[kReaderAtrSize] = {};
        int atrLen = 0;
        FCard->GetReaderAtr(FCard->FReaderName, atr, atrLen);
        std::string atrText;
        // atrLen can exceed the buffer, so it is checked before being used as a length. If neither
        // way yields an ATR, the line is still written with nothing after the equals sign.
        if (atrLen > 0 && atrLen <= static_cast<int>(kReaderAtrSize)) {
            atrText = HexBytes(atr, static_cast<std::size_t>(atrLen));
        } else if (atrLen > static_cast<int>(kReaderAtrSize)) {
            // Longer than the presence query buffers: take it from the report's connection.
            std::uint8_t full[pcsc::kMaxAtrSize + 3] = {};
            std::uint32_t len = sizeof full;
            if (FCard->GetCardAtr(full, len))
                atrText = HexBytes(full, len);
        }
        store.AppendLine(info, "ATR = " + atrText);
        const std::uint32_t ifd = FCard->GetReaderVersion();
        // The version is packed one part per byte, highest first: 0x01020304 is written as
        // 1.2.3.4.
        store.AppendLine(info, "IFD = " + std::to_string(ifd >> 24) + "." + std::to_string((ifd >> 16) & 0xFF) + "."
                                   + std::to_string((ifd >> 8) & 0xFF) + "." + std::to_string(ifd & 0xFF));
    }
    // The report already carries its own line ends, so it is converted as a whole and appended as
    // bytes, not line by line.
    const std::string report = Utf8ToCp1251(reportText);
    store.AppendBytes(info, report.data(), report.size());
}

void TSupportArchive::AddCardAndRegistryEntries(TDataStore& store)
{
    if (FCard)
        FCard->ExportCardData(store);
    // Set after the card export, so that only the registry entries are opened under this folder.
    store.SetRootFolder("\\reg\\");
    std::vector<std::string> paths;
    for (const char* key : kRegistryKeys)
        paths.emplace_back(key + kHivePrefixLength);
    // Results are matched to kRegistryKeys by index, so paths must keep that order. A key that
    // yielded nothing is skipped and gets no entry.
    const auto keys = FOs.ReadLocalMachineKeys(paths);
    for (std::size_t i = 0; i < paths.size() && i < keys.size(); ++i) {
        if (!keys[i])
            continue;
        const std::string keyText = kRegistryKeys[i];
        // The entry is named after the key's last component: the path ending in
        // "\Notify\ScCertProp" becomes "ScCertProp.txt".
        const int entry = store.OpenEntry(keyText.substr(keyText.rfind('\\') + 1) + ".txt");
        for (const std::string& line : platform::RegistryExportLines(keyText, *keys[i]))
            store.AppendLine(entry, Utf8ToCp1251(line));
    }
}

void TSupportArchive::Fill(TDataStore& store, const std::string& versionCaption, const std::string& reportText)
{
    AddInfoEntry(store, versionCaption, reportText);
    AddCardAndRegistryEntries(store);
}

TArchiveSave::TArchiveSave(TCardWithPin* card, platform::IPlatform& os, std::string keySetSelector,
                           std::string fileName)
    : FContent(card, os), FKeySetSelector(std::move(keySetSelector)), FFileName(std::move(fileName))
{
}

TArchiveSave::~TArchiveSave() = default;

// Returns false so that callers can record the reason and leave in one statement.
bool TArchiveSave::Fail(const std::string& reason)
{
    FFailure = "Не удалось сохранить файл «" + FFileName + "»: " + reason;
    return false;
}

bool TArchiveSave::Begin(const std::string& versionCaption, const std::string& reportText)
{
    try {
        FStore = std::make_unique<TRarDataStore>();
        // Nothing is read from the card and nothing is written without a usable key set.
        if (!FStore->UseKeySet(FKeySetSelector))
            return Fail(FStore->CheckSave());
        FContent.AddInfoEntry(*FStore, versionCaption, reportText);
        return true;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

bool TArchiveSave::Finish(const std::function<bool()>& mayWrite)
{
    // Refuses to go on without a successful Begin, keeping the reason already recorded.
    if (!FStore || !FFailure.empty())
        return false;
    try {
        FContent.AddCardAndRegistryEntries(*FStore);
        // Asked after the slow reading and right before the write, so a caller can still withdraw
        // at the last moment. A refusal returns false without setting FFailure, which tells it
        // from an error.
        if (mayWrite && !mayWrite())
            return false;
        std::string error;
        if (SaveStoreToFile(*FStore, FFileName, error))
            return true;
        FFailure = error; // names the file already
        return false;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

bool TArchiveSave::Run(const std::string& versionCaption, const std::string& reportText)
{
    // The && keeps Finish from running after a failed Begin; no mayWrite is passed, so the file is
    // written without asking.
    return Begin(versionCaption, reportText) && Finish();
}
