#include "cli/ReaderStatus.h"

#include "card/SupportedCard.h"
#include "card/TarvikCard.h"
#include "report/StatusText.h"

#include <exception>

namespace {

void Failed(TReaderStatus& status, std::uint32_t result, std::string text)
{
    status.readFailed = true;
    status.failure = result;
    status.failureText = std::move(text);
    // The window forgets the family then: its actions and its report take the token as of no family.
    status.cardType = ctUnknown;
}

} // namespace

TReaderStatus ReadReaderStatus(const std::string& reader, bool padWithBlanks)
{
    TReaderStatus status;
    status.reader = reader;
    std::uint8_t atr[kReaderAtrSize] = {};
    int atrLen = 0;
    {
        TTarvikCard card;
        card.GetReaderAtr(reader, atr, atrLen);
    }
    if (atrLen <= 0)
        return status;
    status.token = TTokenState::Unrecognised;
    // An ATR longer than the buffer is reported without its bytes: present, but not recognisable.
    if (atrLen > static_cast<int>(kReaderAtrSize))
        return status;
    status.atr.assign(atr, atr + atrLen);
    const TRecognition recognition = RecognizeAtr(atr, atrLen);
    if (recognition.cardType == ctUnknown)
        return status;
    status.token = TTokenState::Recognised;
    status.recognisedType = status.cardType = recognition.cardType;
    status.typeName = recognition.typeName;

    std::unique_ptr<TCardWithPin> card = CreateCardForType(status.cardType, reader, padWithBlanks);
    if (!card)
        return status; // a family whose codes are never read (Keybox V4)
    try {
        const TTriesRead read = ReadTriesCounters(*card);
        status.pinTries = read.pin;
        status.pukTries = read.puk;
        status.crTries = read.cr;
        if (read.failed)
            Failed(status, read.result, read.errorText);
    } catch (const std::exception& e) {
        status.pinTries = status.pukTries = status.crTries = -1;
        Failed(status, card->FLastResult, e.what());
    }
    return status;
}

std::string TypeText(const TReaderStatus& status)
{
    switch (status.token) {
    case TTokenState::Absent: return kNoTokenWording;
    case TTokenState::Unrecognised: return kUnrecognisedWording;
    case TTokenState::Recognised: break;
    }
    return status.typeName;
}

std::string PinText(const TReaderStatus& status)
{
    return status.token == TTokenState::Recognised ? TriesWording(status.pinTries) : "-";
}

std::string UnblockText(const TReaderStatus& status)
{
    if (status.token != TTokenState::Recognised)
        return "-";
    return UnblockWording(status.pukTries, status.crTries);
}

std::string ResponseText(const TReaderStatus& status)
{
    return status.token == TTokenState::Recognised ? TriesWording(status.crTries) : "-";
}

std::unique_ptr<TCardWithPin> CardForReport(const TReaderStatus& status, bool padWithBlanks)
{
    return CreateCardForReport(status.cardType, status.reader, padWithBlanks, status.token != TTokenState::Absent);
}
