// Shared set-up of the card access tests: a fake PC/SC stack with one reader holding a token.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "card/TarvikCard.h"
#include "fakes/FakePcsc.h"

namespace tarvik_test {

inline constexpr const char* kReader = "Reader One";
inline constexpr const char* kAtr = "3B 8A 80 01 80 31 C0 73 D6 31 C0 23";

class CardFixture : public ::testing::Test {
protected:
    void SetUp() override { pcsc.InsertCard(kReader, kAtr, pcsc::kProtocolT1); }

    // A fresh object for kReader, connected (and optionally inside a transaction).
    TTarvikCard& Connected(bool inTransaction = false)
    {
        card = std::make_unique<TTarvikCard>();
        card->SetReader(kReader);
        std::uint8_t atr[kConnectAtrSize];
        int atrLen = 0;
        EXPECT_TRUE(card->Connect(atr, atrLen));
        if (inTransaction) {
            EXPECT_TRUE(card->BeginTransaction());
        }
        return *card;
    }

    // A command buffer from hex.
    static void Apdu(std::uint8_t* buffer, const char* hex) { fake::ToApdu(hex, buffer); }

    FakePcsc pcsc;
    std::unique_ptr<TTarvikCard> card;
};

} // namespace tarvik_test
