// The support archive: "info.txt" (program version, ATR, reader version and the information report in
// code page 1251), the card's files as its family exports them, and text exports of five registry keys
// of the smart-card and provider setup; encrypted with the key set that the "-1" switch chooses. No Qt.
#pragma once

#include <functional>
#include <memory>
#include <string>

class TCardWithPin;
class TDataStore;
class TRarDataStore;

namespace platform {
class IPlatform;
}

// The key-set selector of a save: "1" with the "-1" switch, otherwise "*" (the default set).
std::string KeySetSelector(bool keySet1);
// The About box's version caption, built as the box builds it ("Version 2.09").
std::string VersionCaption();
// The text after the last blank of the caption, blanks at both ends trimmed first ("2.09").
std::string VersionFromCaption(const std::string& caption);

// What the archive holds.
class TSupportArchive {
public:
    // card: borrowed, may be null; the report's object, still connected (the reader version is read
    // through that connection).
    TSupportArchive(TCardWithPin* card, platform::IPlatform& os);

    // "info.txt": "VER = " and the version from versionCaption; with a card "ATR = " (the reader's ATR in
    // hex) and "IFD = " (the reader's version, four decimal bytes); then reportText, the report as shown
    // with every line followed by CR LF (UTF-8), in code page 1251.
    void AddInfoEntry(TDataStore& store, const std::string& versionCaption, const std::string& reportText);
    // The card's entries (only with a card), then under "reg\" one export per registry key that exists.
    void AddCardAndRegistryEntries(TDataStore& store);
    // Both, in this order.
    void Fill(TDataStore& store, const std::string& versionCaption, const std::string& reportText);

private:
    TCardWithPin* FCard;
    platform::IPlatform& FOs;
};

// One save of the support archive into one file, in two steps so that a window can show its hourglass
// over the slow one. A failure is a Russian sentence naming the file and the reason (Failure()).
class TArchiveSave {
public:
    TArchiveSave(TCardWithPin* card, platform::IPlatform& os, std::string keySetSelector, std::string fileName);
    ~TArchiveSave();
    TArchiveSave(const TArchiveSave&) = delete;
    TArchiveSave& operator=(const TArchiveSave&) = delete;

    // Chooses the key set and writes "info.txt". False when the key set is missing or malformed: then
    // nothing has been read from the card and nothing is written.
    bool Begin(const std::string& versionCaption, const std::string& reportText);
    // After a successful Begin: the card's entries, the registry exports, and the file, which replaces an
    // existing one only when complete (a failed save leaves it as it was). mayWrite, when given, is asked
    // just before the file is written: false (the save was given up) writes nothing and leaves Failure()
    // empty.
    bool Finish(const std::function<bool()>& mayWrite = {});
    // Begin, then Finish.
    bool Run(const std::string& versionCaption, const std::string& reportText);

    const std::string& Failure() const { return FFailure; }

private:
    bool Fail(const std::string& reason);

    TSupportArchive FContent;
    std::string FKeySetSelector;
    std::string FFileName;
    std::string FFailure;
    std::unique_ptr<TRarDataStore> FStore;
};
