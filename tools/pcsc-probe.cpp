// Console probe of the card access layer: lists the readers with the presence and ATR of each token.
// A run target until the utility's window takes over.
#include <cstdio>
#include <cstring>
#include <string>

#include "card/TarvikCard.h"

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf("Usage: %s\nLists the PC/SC readers, and for each whether it holds a token and its ATR.\n",
                    argv[0]);
        return 0;
    }
    TTarvikCard card;
    if (!card.HasContext()) {
        std::printf("PC/SC service not available\n");
        return 1;
    }
    int count = 0;
    for (int i = 1;; ++i) {
        const std::string name = card.GetReaderName(false, i);
        if (name.empty())
            break;
        ++count;
        std::uint8_t atr[kReaderAtrSize] = {};
        int atrLen = 0;
        card.GetReaderAtr(name, atr, atrLen);
        std::printf("%d: %s\n", i, name.c_str());
        if (atrLen == 0) {
            std::printf("   no token\n");
        } else if (atrLen > static_cast<int>(kReaderAtrSize)) {
            std::printf("   token present, ATR of %d bytes (too long to show)\n", atrLen);
        } else {
            std::printf("   ATR:");
            for (int j = 0; j < atrLen; ++j)
                std::printf(" %02X", atr[j]);
            std::printf("\n");
        }
    }
    if (count == 0)
        std::printf("no readers\n");
    return 0;
}
