#include "card/Recognize.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "card/SupportedCard.h"

namespace {

using namespace std::string_view_literals;

struct TAtrRow {
    const char* name; // shown as the token type
    std::uint8_t code;
    std::uint8_t minAtrLen;  // a shorter ATR is not compared with the row
    std::string_view prefix; // the leading ATR bytes compared
};

// Order matters: the old TX-615 row is a prefix of the current one and must come after it.
// Byte 2 (TA1) is stored as 1F; the token's byte is compared with its low nibble forced to F,
// so any speed setting of the token matches.
constexpr TAtrRow kAtrTable[] = {
    {"Keybox V1", ctKeyboxV2, 16, "\x3B\xB7\x1F\x00\x81\x31\x70\x73\x10"sv},
    {"Keybox V2", ctKeyboxV2, 16, "\x3B\xB7\x1F\x00\x81\x31\x70\x43\x10\x4B\x42\x4F\x58\x56\x32"sv},
    {"Keybox V3", ctKeyboxV2, 16, "\x3B\xB7\x1F\x00\x81\x31\x70\x43\x10\x4B\x42\x4F\x58\x56\x33"sv},
    {"Keybox V4", ctKeyboxV4, 16, "\x3B\xB7\x1F\x00\x81\x31\x70\x43\x10\x4B\x42\x4F\x58\x56\x34"sv},
    {"Keybox V5", ctKeyboxV2, 16, "\x3B\xB7\x1F\x00\x81\x31\x70\x43\x10\x4B\x42\x4F\x58\x56\x35"sv},
    {"TX-742", ct742, 16, "\x3B\x98\x1F\x81\x31\xFE\x43\x30\x51\x52\x54\x00\x00\x00\x07"sv},
    {"TX-742m", ct742m, 16, "\x3B\x98\x1F\x81\x31\xFE\x43\x30\x51\x52\x54\x00\x00\x00\x10"sv},
    {"FlashKey-1", ct742, 16, "\x3B\x98\x1F\x81\x31\xFE\x43\x30\x51\x52\x53\x00\x00\x00\x02"sv},
    {"TX-615", ct615, 16, "\x3B\xB7\x1F\x00\x81\x31\xFE\x43\x20\x28\x43\x36\x31\x35\x02"sv},
    {"TX-615 (old)", ct615, 16, "\x3B\xB7\x1F\x00\x81\x31\xFE\x43\x20"sv},
    // Longer than the others: tried only on an ATR with a byte beyond its prefix.
    {"PAYCARD-RSA1", ctPay1, 19, "\x3B\xF9\x1F\x00\x00\x81\x31\xF0\x45\x4E\x42\x55\x03\x00\x03\x20\x04\x03"sv},
};

} // namespace

TRecognition RecognizeAtr(const std::uint8_t* atr, int atrLen)
{
    TRecognition result;
    if (atr == nullptr || atrLen <= 0)
        return result;
    // A zeroed work area: bytes that were not received never compare as anything but 0.
    std::uint8_t work[64] = {};
    std::memcpy(work, atr, static_cast<std::size_t>(std::min(atrLen, 64)));
    if (work[0] != 0x3B) // inverse convention tokens are not ours
        return result;
    work[2] |= 0x0F;
    for (const TAtrRow& row : kAtrTable) {
        if (atrLen >= row.minAtrLen && std::memcmp(row.prefix.data(), work, row.prefix.size()) == 0) {
            result.cardType = row.code;
            result.typeName = row.name;
            return result;
        }
    }
    return result;
}

namespace {

// Every card object the program hands out: the reader chosen, failures reported by result, not thrown.
std::unique_ptr<TCardWithPin> Prepared(std::unique_ptr<TCardWithPin> card, const std::string& reader)
{
    if (card) {
        card->SetReader(reader);
        card->FRaiseOnError = false;
    }
    return card;
}

std::unique_ptr<TCardWithPin> FamilyObject(std::uint8_t cardType, bool padWithBlanks)
{
    switch (cardType) {
    case ctKeyboxV2: return std::make_unique<TCardKeyboxV2>(padWithBlanks);
    case ct615: return std::make_unique<TCard615>();
    case ct742: return std::make_unique<TCard742>();
    case ct742m: return std::make_unique<TCard742m>();
    case ctFlash1: return std::make_unique<TCardFlash1>();
    case ctPay1: return std::make_unique<TCardPay1>();
    default: return nullptr;
    }
}

} // namespace

std::unique_ptr<TCardWithPin> CreateCardForType(std::uint8_t cardType, const std::string& reader, bool padWithBlanks)
{
    return Prepared(FamilyObject(cardType, padWithBlanks), reader);
}

std::unique_ptr<TCardWithPin> CreateCardForReport(std::uint8_t cardType, const std::string& reader, bool padWithBlanks,
                                                  bool tokenPresent)
{
    std::unique_ptr<TCardWithPin> card = FamilyObject(cardType, padWithBlanks);
    if (!card && tokenPresent)
        card = std::make_unique<TCardWithPin>();
    return Prepared(std::move(card), reader);
}
