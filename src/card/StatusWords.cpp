#include "card/StatusWords.h"

#include "card/TarvikCard.h"

namespace {

struct TSwRow {
    std::uint32_t first;
    std::uint32_t last;
    TSwKind kind;
};

// The rows do not overlap; a word in none of them is Other.
constexpr TSwRow kStatusWords[] = {
    {0x0000, 0x12FF, TSwKind::NoAnswer},       {0x9000, 0x90FF, TSwKind::Success},
    {0x63C0, 0x63CE, TSwKind::WrongCode},      {0x63CF, 0x63CF, TSwKind::WrongCodeUncounted},
    {0x6983, 0x6983, TSwKind::Blocked},        {0x6987, 0x6987, TSwKind::SmObjectsMissing},
    {0x6988, 0x6988, TSwKind::SmObjectsWrong}, {0x6A83, 0x6A83, TSwKind::RecordNotFound},
    {0x6A88, 0x6A88, TSwKind::DataNotFound},
};

constexpr TSwKind Classify(std::uint32_t sw)
{
    for (const TSwRow& row : kStatusWords)
        if (sw >= row.first && sw <= row.last)
            return row.kind;
    return TSwKind::Other;
}

// The messages tell "no connection" by these: a marker must never read as a card's answer.
static_assert(Classify(SW_NONE) == TSwKind::NoAnswer && Classify(SW_SM_SHORT) == TSwKind::NoAnswer
              && Classify(SW_SM_MAC) == TSwKind::NoAnswer && Classify(kSwMissingData) == TSwKind::NoAnswer);

} // namespace

TSwKind ClassifyStatusWord(std::uint32_t sw) { return Classify(sw); }

bool IsWrongCodeKind(TSwKind kind) { return kind == TSwKind::WrongCode || kind == TSwKind::WrongCodeUncounted; }

bool IsWrongCodeStatus(std::uint32_t sw) { return IsWrongCodeKind(ClassifyStatusWord(sw)); }

int TriesLeftOf(std::uint32_t sw) { return static_cast<int>(sw & 0x0F); }
