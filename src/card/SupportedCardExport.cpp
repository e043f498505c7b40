// Card data export of every family: raw card files and short descriptions of key and data objects for
// the support archive. What cannot be read is left out without a message.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "card/StatusWords.h"
#include "card/SupportedCard.h"
#include "common/EntrySink.h"
#include "common/Hex.h"

namespace {

// Enumeration indices travel as one byte; a card that never ends the list stops here.
constexpr int kMaxObjects = 256;
constexpr int kPiece = 96;
constexpr int kMax615File = 6002;

} // namespace

void TCardWithPin::ExportCardData(IEntrySink& store)
{
    const int entry = store.OpenEntry("\\card\\content.txt");
    store.AppendLine(entry, "No additional info available");
}

void TCardKeyboxV2::ExportCardData(IEntrySink& store)
{
    if (!SelectDf42())
        return;

    int size = 0;
    int attr = 0;
    if (SelectFile(0x0004, size, attr)) {
        const int entry = store.OpenEntry("\\card\\id_version_" + std::to_string(size) + ".bin");
        // The entry name carries the full size while the content stops at the buffer's 64 bytes: a
        // 300-byte file becomes id_version_300.bin with 64 bytes in it. If the read is refused the
        // entry is left without content, so its name still shows that the file exists.
        const int n = std::min(size, 64);
        std::uint8_t data[64];
        if (ReadBinary(0, 0, data, n))
            store.AppendBytes(entry, data, n);
    }
    for (std::uint16_t id = 0x0201; id <= 0x0207; ++id) {
        if (!SelectFile(id, size, attr))
            continue;
        // The high byte of the attribute word picks the tag. 0x8000 gives _V3_, while a card that
        // reports no attribute leaves the 0x0505 set by SelectFile and so gets _V2_.
        const char* kind = (attr >> 8) == 0x80 ? "_V3_" : "_V2_";
        const int entry = store.OpenEntry("\\card\\f_" + HexValue(id, 4) + kind + std::to_string(size) + ".bin");
        std::uint8_t data[4];
        if (ReadBinary(0, 0, data, 4))
            store.AppendBytes(entry, data, 4);
    }
}

void TCard615::ExportCardData(IEntrySink& store)
{
    if (!SelectDf42())
        return;

    std::vector<std::uint8_t> data;
    // Works on whatever file is current, because ReadBinary gets file id 0. Each call must
    // therefore follow a successful SelectFile, which also supplies the size. Content past
    // kMax615File bytes is cut off while the name keeps the reported size.
    const auto exportCurrent = [&](const std::string& name, int size) {
        const int entry = store.OpenEntry(name);
        const int n = std::min(size, kMax615File);
        data.assign(static_cast<std::size_t>(n), 0);
        if (ReadBinary(0, 0, data.data(), n))
            store.AppendBytes(entry, data.data(), n);
    };

    int size = 0;
    int attr = 0;
    if (SelectFile(0x0004, size, attr))
        exportCurrent("\\card\\id_version_" + std::to_string(size) + ".bin", size);
    if (SelectFile(0x0005, size, attr))
        exportCurrent("\\card\\dstu_0005_" + std::to_string(size) + ".bin", size);
    if (SelectFile(0x0009, size, attr)) {
        std::uint8_t buf[256];
        // This name shows the high byte of the size word alone: 0x0230 gives dstu_0009_2x.bin.
        const int entry = store.OpenEntry("\\card\\dstu_0009_" + std::to_string((size >> 8) & 0xFF) + "x.bin");
        // READ RECORD by number, as P2 0x04 asks. Both records land in one entry without a
        // separator, and a refused one leaves no gap. Copying starts at buf + 1 because the length
        // byte stands in front of the data.
        for (std::uint8_t record = 1; record <= 2; ++record)
            if (Send({0x00, 0xB2, record, 0x04, 0x00}, buf))
                store.AppendBytes(entry, buf + 1, ResponseLength(buf));
    }
    if (!SelectFile(0x0202, size, attr))
        return;
    exportCurrent("\\card\\dstu_0202_" + std::to_string(size) + ".bin", size);
}

// One whole file of the current application, read in 96-byte pieces whatever the reader could carry.
void TCardWithPin::ExportWholeFile(IEntrySink& store, const std::string& prefix, std::uint16_t id)
{
    std::uint8_t buf[256];
    if (!Send({0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
               0x00},
              buf))
        return;
    // The size object opens the selection response: 80 02 hi lo at bytes 2..5.
    int size = RespWord(buf, 4);
    const int entry = store.OpenEntry(prefix + HexValue(id, 4));
    int offset = 0;
    std::uint8_t piece[kPiece];
    // A 200-byte file goes out as pieces of 96, 96 and 8 bytes at offsets 0, 96 and 192. A size of
    // 0 leaves an empty entry.
    while (size > 0) {
        const int n = std::min(size, kPiece);
        if (Send({0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset & 0xFF),
                  static_cast<std::uint8_t>(n)},
                 buf)) {
            // A short answer is zero-filled so the bytes after it keep their offsets.
            for (int i = 0; i < n; ++i)
                piece[i] = RespByte(buf, i);
            store.AppendBytes(entry, piece, n);
        }
        offset += n;
        size -= n;
    }
}

void TCard742::ExportFile(IEntrySink& store, const std::string& prefix, std::uint16_t id)
{
    ExportWholeFile(store, prefix, id);
}

// Fetches one 64-byte part of a key slot; the export asks for part 0x00 as the label and 0x06 as
// the key. On refusal the record is left untouched and FLastSW tells the caller why.
bool TCard742::ReadKeyRecord(std::uint8_t slot, std::uint8_t part, std::uint8_t (&record)[64])
{
    std::uint8_t buf[256];
    if (!Send({0x80, 0x5A, slot, part, 0x00}, buf))
        return false;
    for (int i = 0; i < 64; ++i)
        record[i] = RespByte(buf, i);
    return true;
}

// The 20-byte answer holds two big-endian words and then up to 16 name characters, ended early by
// a zero byte. On refusal, which the caller takes as the end of the list, the outputs keep their
// values.
bool TCard742::EnumDataObject(std::uint8_t index, int& num1, int& num2, std::string& name)
{
    std::uint8_t buf[256];
    if (!Send({0x80, 0x32, index, 0x00, 0x14}, buf))
        return false;
    num1 = RespWord(buf, 0);
    num2 = RespWord(buf, 2);
    name.clear();
    for (int i = 4; i < 20 && RespByte(buf, i) != 0; ++i)
        name += static_cast<char>(RespByte(buf, i));
    return true;
}

void TCard742::ExportCardData(IEntrySink& store)
{
    store.SetRootFolder("\\card\\");
    SelectAid(kAidRsa);
    for (const std::uint16_t id : {0x0002, 0x0012, 0x000B, 0x0009, 0x0202})
        ExportFile(store, "_rsa_", id);

    if (SelectAid(kAidDstu)) {
        ExportFile(store, "_dstu_", 0x0004);
        ExportFile(store, "_dstu_", 0x0202);
        const int entry = store.OpenEntry("_dstu_public");
        for (int slot = 0; slot < 32; ++slot) {
            std::uint8_t label[64];
            std::string text;
            const bool read = ReadKeyRecord(static_cast<std::uint8_t>(slot), 0x00, label);
            const TSwKind refusal = ClassifyStatusWord(FLastSW);
            if (read) {
                // A label without a zero byte is taken at its full 48 bytes; the rest of the
                // record is not searched.
                const auto end = std::find(label, label + 48, 0);
                // The label is stored as the card gave it (code page 1251 bytes).
                text = "\"" + std::string(label, end) + "\" : ";
                // A slot whose label was read but whose key is refused still gets its line, with
                // zeros in place of the key.
                std::uint8_t key[64];
                if (!ReadKeyRecord(static_cast<std::uint8_t>(slot), 0x06, key))
                    std::memset(key, 0, sizeof key);
                std::reverse(std::begin(key), std::end(key)); // shown the other way round from the card
                text += HexBytes(key, sizeof key);
            } else if (refusal == TSwKind::RecordNotFound) {
                break; // no more slots
            } else if (refusal == TSwKind::DataNotFound) {
                text = "-"; // empty slot
            } else {
                // Any other refusal: the slot exists but could not be read; say so rather than leave
                // the line without its text.
                text = "error " + HexValue(FLastSW, 4);
            }
            // Slots count from 0 on the card and from 1 in the text, so an empty first slot reads
            // "1: -".
            store.AppendLine(entry, std::to_string(slot + 1) + ": " + text);
        }
    }

    if (!SelectAid(kAidData))
        return;
    ExportFile(store, "_data_", 0x0004);
    for (int index = 0; index < kMaxObjects; ++index) {
        int num1 = 0;
        int num2 = 0;
        std::string name;
        if (!EnumDataObject(static_cast<std::uint8_t>(index), num1, num2, name))
            break;
        // The entry gets no content: its name is the whole description. Name A with num1 10 and
        // num2 0x20 gives _data_A_10_(20).
        store.OpenEntry("_data_" + SafeEntryName(name) + "_" + std::to_string(num1) + "_(" + HexValue(num2, 2) + ")");
    }
}

void TCard742m::ExportFile(IEntrySink& store, const std::string& prefix, std::uint16_t id)
{
    ExportWholeFile(store, prefix, id);
}

// The card keeps the position in the list: P1 0x01 starts it and 0x00 asks for the next object.
// Call with index 0 first and then in order, since no other index value reaches the card. The id
// joins two words, so 0x0001 and 0x0002 make 0x00010002.
bool TCard742m::EnumObject(int index, std::uint32_t& id, int& num1, int& num2, std::uint8_t& kind)
{
    std::uint8_t buf[256];
    if (!Send({0x80, 0x32, static_cast<std::uint8_t>(index == 0 ? 0x01 : 0x00), 0x00, 0x0A}, buf))
        return false;
    id = static_cast<std::uint32_t>(RespWord(buf, 0)) << 16 | static_cast<std::uint32_t>(RespWord(buf, 2));
    num1 = RespWord(buf, 4);
    num2 = RespWord(buf, 6);
    kind = RespByte(buf, 9);
    return true;
}

void TCard742m::ExportCardData(IEntrySink& store)
{
    store.SetRootFolder("\\card\\");
    SelectDataArea();
    ExportFile(store, "_ds_", 0x0002);
    ExportFile(store, "_ds_", 0x0004);
    for (int index = 0; index < kMaxObjects; ++index) {
        std::uint32_t id = 0;
        int num1 = 0;
        int num2 = 0;
        std::uint8_t kind = 0;
        if (!EnumObject(index, id, num1, num2, kind))
            break;
        // An object of another kind gets no entry, but the enumeration continues past it.
        const char* prefix = kind == 0x01 ? "_data_" : kind == 0x02 ? "_rsa_" : kind == 0x04 ? "_dstu_" : nullptr;
        if (prefix)
            store.OpenEntry(prefix + HexValue(id, 8) + "_" + std::to_string(num1) + "_(" + HexValue(num2, 4) + ")");
    }
}
