/*
 * Maps a reader status already read to display strings by its token state, with a dash for every
 * counter unless the token is recognised.
 */
#include "cli/ReaderStatus.h"

#include "card/SupportedCard.h"
#include "report/StatusText.h"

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
    // The administrator key's counter goes in too, since an active key changes the unblock
    // wording.
    return UnblockWording(status.pukTries, status.crTries);
}

std::string ResponseText(const TReaderStatus& status)
{
    return status.token == TTokenState::Recognised ? TriesWording(status.crTries) : "-";
}

std::unique_ptr<TCardWithPin> CardForReport(const TReaderStatus& status, bool padWithBlanks)
{
    // The last argument is true for an unrecognised token as well, so it can still get a base
    // card.
    return CreateCardForReport(status.cardType, status.reader, padWithBlanks, status.token != TTokenState::Absent);
}
