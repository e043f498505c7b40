// Driver of the keypad-reader integration tests: asks a reader for its features, or runs one code
// operation of one family with every code typed on the reader's keypad, through the real pcsc-lite stack.
//
//   integ_pinpad --reader NAME [--type CODE] [--blanks] [--trace FILE]
//                --op features|change-pin|change-puk|unblock|unblock-cr
//
// CODE is the card-type code of the main window (1 Keybox, 3 TX-615, 4 TX-742, 5 TX-742m, 6 FlashKey-1,
// 7 PAYCARD-RSA1); without it the family comes from the token's ATR. No code passes through this
// program: the test gives the reader's keypad its keys (unblock-cr reads the administrator's response
// to the token's challenge from stdin, as hex; the new PIN comes from the keypad). Prints one line of "key=value"
// fields:
//   keypad modify verify display min max vendor product   what the card layer learnt of the reader
//   ok sw result outcome                                   the operation's result, FLastSW, FLastResult
#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "card/PcscTrace.h"
#include "card/PinPad.h"
#include "card/Recognize.h"
#include "card/SupportedCard.h"

namespace {

const char* OutcomeName(pinpad::KeypadOutcome outcome)
{
    switch (outcome) {
    case pinpad::KeypadOutcome::Done: return "done";
    case pinpad::KeypadOutcome::TimedOut: return "timed-out";
    case pinpad::KeypadOutcome::Cancelled: return "cancelled";
    case pinpad::KeypadOutcome::CodesDiffer: return "codes-differ";
    case pinpad::KeypadOutcome::LengthOutside: return "length-outside";
    case pinpad::KeypadOutcome::CardRefused: return "card-refused";
    }
    return "?";
}

} // namespace

int main(int argc, char** argv)
{
    std::string reader, op, tracePath;
    int type = -1;
    bool blanks = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reader" && i + 1 < argc)
            reader = argv[++i];
        else if (a == "--type" && i + 1 < argc)
            type = std::stoi(argv[++i]);
        else if (a == "--op" && i + 1 < argc)
            op = argv[++i];
        else if (a == "--trace" && i + 1 < argc)
            tracePath = argv[++i];
        else if (a == "--blanks")
            blanks = true;
        else {
            std::cerr << "unknown argument " << a << "\n";
            return 2;
        }
    }

    std::unique_ptr<pcsc::TPcscTrace> trace;
    if (!tracePath.empty()) {
        std::string error;
        trace = pcsc::TPcscTrace::Open(tracePath, pcsc::Provider(), error);
        if (!trace) {
            std::cerr << error << "\n";
            return 2;
        }
        trace->Install();
    }

    if (type < 0) {
        TTarvikCard probe;
        std::uint8_t atr[kReaderAtrSize] = {};
        int atrLen = 0;
        probe.GetReaderAtr(reader, atr, atrLen);
        type = RecognizeAtr(atr, atrLen).cardType;
    }
    std::unique_ptr<TCardWithPin> card = CreateCardForType(static_cast<std::uint8_t>(type), reader, blanks);
    if (!card) {
        card = std::make_unique<TCardWithPin>();
        card->SetReader(reader);
    }
    if (!card->ConnectCard()) {
        std::printf("connect=0 error=%s\n", card->GetErrorText().c_str());
        return 1;
    }
    const pinpad::ReaderFeatures& f = card->ReaderFeatures();
    std::printf("connect=1 keypad=%d modify=%d verify=%d display=%d min=%d max=%d vendor=%04X product=%04X",
                card->KeypadAvailable(), f.KeypadModify(), f.KeypadVerify(), f.HasDisplay(), f.MinLength(),
                f.MaxLength(), static_cast<unsigned>(f.vendorId & 0xFFFF), static_cast<unsigned>(f.productId & 0xFFFF));
    if (op != "features") {
        card->BeginTransaction();
        card->SelectApplication();
        bool ok = false;
        if (op == "change-pin")
            ok = card->ChangePinOnKeypad();
        else if (op == "change-puk")
            ok = card->ChangePukOnKeypad();
        else if (op == "unblock")
            ok = card->UnblockPinOnKeypad();
        else if (op == "unblock-cr") {
            std::string hex;
            std::getline(std::cin, hex);
            std::array<std::uint8_t, 8> response{};
            for (std::size_t i = 0; i < response.size() && 2 * i + 1 < hex.size(); ++i)
                response[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
            std::uint8_t challenge[8] = {};
            card->GetChallenge(challenge);
            ok = card->UnblockPinByResponseOnKeypad(response);
        }
        card->EndTransaction();
        std::printf(" ok=%d sw=%04X result=%08X outcome=%s", ok, card->FLastSW, card->FLastResult,
                    OutcomeName(pinpad::ClassifyKeypadAnswer(card->FLastSW)));
    }
    std::printf("\n");
    return 0;
}
