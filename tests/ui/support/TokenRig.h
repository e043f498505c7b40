// The PC/SC fake in the window tests: its script failures fail the running QtTest function; and, for
// the dialog tests, one token in a reader with a base card object for it, made anew for each test.
#pragma once

#include "card/SupportedCard.h"
#include "fakes/FakePcsc.h"

#include <QtTest>

#include <memory>
#include <string>

// Every script failure of the fake fails the running QtTest function (the fake's own default is
// GoogleTest's, which no QtTest program runs).
inline void ReportToQtTest(FakePcsc& pcsc)
{
    pcsc.SetFailureReporter([](const std::string& message) { QTest::qFail(message.c_str(), __FILE__, __LINE__); });
}

// A token in kReader behind a fresh fake, and a base card object (pad byte and response-key reference
// 00) for it. A test class derives from it, calls StartToken() in init() and EndToken() in cleanup().
class TTokenRig {
protected:
    static constexpr const char* kReader = "Reader A";

    void StartToken()
    {
        pcsc = std::make_unique<FakePcsc>();
        ReportToQtTest(*pcsc);
        pcsc->AddReader(kReader);
        pcsc->InsertCard(kReader, "3B 02 14 50");
        card = std::make_shared<TCardWithPin>();
        card->SetReader(kReader);
    }

    // The card first, then the fake, which checks that every scripted command was sent.
    void EndToken()
    {
        card.reset();
        pcsc.reset();
    }

    std::unique_ptr<FakePcsc> pcsc;
    std::shared_ptr<TCardWithPin> card;
};

// A card object the test owns, lent to a dialog that takes a shared one: for tests whose card work is
// never given up while it waits (nothing then outlives the test's object).
inline std::shared_ptr<TCardWithPin> Borrowed(TCardWithPin* card)
{
    return card ? std::shared_ptr<TCardWithPin>(card, [](TCardWithPin*) {}) : nullptr;
}
