#include "card/ReaderReading.h"

#include "card/Pcsc.h"
#include "card/StatusWords.h"
#include "card/SupportedCard.h"
#include "card/TarvikCard.h"
#include "card/TransactionGuard.h"

#include <algorithm>
#include <exception>
#include <memory>

namespace {

// A token swapped again and again while it is read gives up after this many fresh starts.
constexpr int kReadAttempts = 3;
// pcscd, finding a token gone as it powers it up for a connection, leaves the reader "present" with the
// length of its whole ATR buffer (33 bytes, beyond ours) until it next looks at the reader (every 400 ms).
// A present token whose ATR does not fit is believed once the reader has stood that long unchanged.
constexpr std::uint32_t kSettleMs = 1000;

void Failed(TReaderStatus& status, std::uint32_t result, std::string text)
{
    status.readFailed = true;
    status.failure = result;
    status.failureText = std::move(text);
    // The window forgets the family then: its actions and its report take the token as of no family.
    status.cardType = ctUnknown;
}

// The reading stopped before it had the whole state: no counter of it is shown.
void Cut(TReaderStatus& status, std::uint32_t result, std::string text)
{
    status.pinTries = status.pukTries = status.crTries = -1;
    Failed(status, result, std::move(text));
}

// Whether a failed query was answered by the token itself (a status word, an answer without the
// counter): then only that counter is unknown. Any other failure means the token did not answer.
bool TokenAnswered(const TTarvikCard& card)
{
    return card.FLastResult == CARD_E_STATUS
           || (card.FLastResult == CARD_E_RESPONSE_LENGTH && card.FLastSW == kSwMissingData);
}

enum class TAttempt { Done, Again };

// Connects the family's object and reads the counters of the token the probe saw. Again: the reader
// holds another token than the probe saw, so its counters belong to no state the probe described.
TAttempt ReadCounters(TReaderStatus& status, bool padWithBlanks, const std::atomic<bool>* cancel)
{
    const std::unique_ptr<TCardWithPin> card = CreateCardForType(status.cardType, status.reader, padWithBlanks);
    if (!card)
        return TAttempt::Done; // a family whose codes are never read (Keybox V4)
    try {
        std::uint8_t atr[kConnectAtrSize] = {};
        int atrLen = 0;
        if (!card->Connect(atr, atrLen)) {
            Cut(status, card->FLastResult, card->GetErrorText());
            return TAttempt::Done;
        }
        if (!std::equal(status.atr.begin(), status.atr.end(), atr, atr + atrLen))
            return TAttempt::Again;
        const TTransactionGuard transaction(*card);
        if (!transaction.Began()) {
            Cut(status, card->FLastResult, card->GetErrorText());
            return TAttempt::Done;
        }
        if (cancel != nullptr && cancel->load()) {
            status.cancelled = true;
            return TAttempt::Done;
        }
        card->SelectApplication(); // a selection the token refuses shows in the counters
        const struct {
            int* value;
            int (TCardWithPin::*query)();
        } counters[] = {{&status.pinTries, &TCardWithPin::GetPinTries},
                        {&status.pukTries, &TCardWithPin::GetPukTries},
                        {&status.crTries, &TCardWithPin::GetResponseTries}};
        std::uint32_t pinResult = 0;
        std::string pinText;
        for (const auto& counter : counters) {
            *counter.value = ((*card).*counter.query)();
            if (*counter.value != -1)
                continue;
            if (!TokenAnswered(*card)) {
                Cut(status, card->FLastResult, card->GetErrorText());
                return TAttempt::Done;
            }
            if (counter.value == &status.pinTries) {
                pinResult = card->FLastResult;
                pinText = card->GetErrorText();
            }
        }
        if (status.pinTries == -1)
            Failed(status, pinResult, std::move(pinText)); // the token refused the PIN's counter
    } catch (const std::exception& e) {
        Cut(status, card->FLastResult, e.what());
    }
    return TAttempt::Done;
}

// Whether the reader's state changes from what it is now within timeoutMs.
bool ReaderChanges(const std::string& reader, std::uint32_t timeoutMs)
{
    pcsc::IPcsc& seam = pcsc::Provider();
    pcsc::Context context = 0;
    if (seam.EstablishContext(pcsc::kScopeUser, context) != pcsc::kSuccess)
        return false;
    pcsc::ReaderState state;
    state.reader = reader;
    bool changed = false;
    if (seam.GetStatusChange(context, 0, &state, 1) == pcsc::kSuccess) {
        state.currentState = state.eventState & ~pcsc::kStateChanged;
        changed = seam.GetStatusChange(context, timeoutMs, &state, 1) == pcsc::kSuccess;
    }
    seam.ReleaseContext(context);
    return changed;
}

// The probe, with a token present whose ATR did not fit believed only once the reader has settled.
TReaderStatus SettledProbe(const std::string& reader)
{
    const TReaderStatus status = ProbeReader(reader);
    if (status.token == TTokenState::Unrecognised && status.atr.empty() && ReaderChanges(reader, kSettleMs))
        return ProbeReader(reader);
    return status;
}

} // namespace

bool HeldByAnotherProgram(const TReaderStatus& status)
{
    return status.readFailed && status.failure == pcsc::kESharingViolation;
}

TReaderStatus ProbeReader(const std::string& reader)
{
    TReaderStatus status;
    status.reader = reader;
    std::uint8_t atr[kReaderAtrSize] = {};
    int atrLen = 0;
    try {
        TTarvikCard card;
        card.GetReaderAtr(reader, atr, atrLen);
    } catch (const std::exception&) {
        atrLen = 0; // a provider that cannot even be asked: no token to show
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
    return status;
}

TReaderStatus ReadReaderStatus(const std::string& reader, bool padWithBlanks, const std::atomic<bool>* cancel)
{
    TReaderStatus status;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        status = SettledProbe(reader);
        if (status.token != TTokenState::Recognised)
            return status;
        if (ReadCounters(status, padWithBlanks, cancel) == TAttempt::Done) {
            if (!status.readFailed || status.cancelled || HeldByAnotherProgram(status))
                return status;
            // Cut short: the reader's state now is the answer, when it is no longer the token read.
            const TReaderStatus now = SettledProbe(reader);
            if (now.token == TTokenState::Absent)
                return now;
            if (now.atr == status.atr)
                return status;
        }
    }
    status = SettledProbe(reader);
    if (status.token == TTokenState::Recognised)
        Cut(status, pcsc::kWRemovedCard, pcsc::LibraryErrorText(pcsc::kWRemovedCard));
    return status;
}
