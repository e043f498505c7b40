/*
 * Turns a code operation on a token from typed input into card work and a message about its
 * result. The constant tables hold each operation's wording, and three of the four also name the
 * member functions that do the card work. CheckCodeInput judges the typed codes. RunCodeJob
 * connects, takes a transaction, runs the operation it is handed and leaves the result in a
 * TCodeJobOutcome, from which a keypad failure can be worded by KeypadFailureMessage. Tests of the
 * tries counters, a checksum and the parser of the administrator's response complete the set.
 * Apart from constants, nothing is kept between calls.
 */
#include "report/CodeOperations.h"

#include "card/PinPad.h"
#include "card/StatusWords.h"
#include "card/SupportedCard.h"
#include "card/TransactionGuard.h"
#include "card/Wipe.h"
#include "common/Hex.h"

// Constant-initialised: the dialogs copy them while the program starts.

constinit const TCodeTexts kPinChangeTexts = {
    "Изменение ПИН-кода",
    "Чтобы изменить ПИН-код носителя, введите текущий ПИН-код, затем новый ПИН-код и его подтверждение и "
    "нажмите кнопку \"Изменить\".",
    "Текущий ПИН-код:",
    "Новый ПИН-код:",
    "Подтверждение нового ПИН-кода:",
    "Изменить",
    "ПИН-код",
    "ПИН-кода",
    kNewPinMismatch,
    kNewPinTooShort,
    "Новый и старый ПИН-код не должны совпадать",
    "ПИН-код успешно изменен",
    kKeypadNotePinChange,
    &TCardWithPin::ChangePin,
    &TCardWithPin::ChangePinOnKeypad,
};

// The initialisers are positional and the first thirteen fields are all const char*, so two
// swapped strings would still compile and appear in the wrong place. Keep them in the order of
// TCodeTexts.
constinit const TCodeTexts kPukChangeTexts = {
    "Изменение кода разблокировки",
    "Чтобы изменить код разблокировки носителя, введите текущий код разблокировки, затем новый код и его "
    "подтверждение и нажмите кнопку \"Изменить\".",
    "Текущий код разблокировки:",
    "Новый код разблокировки:",
    "Подтверждение нового кода разблокировки:",
    "Изменить",
    "код разблокировки",
    "кода разблокировки",
    "Новый код разблокировки и его подтверждение не совпадают\r\nПовторите, пожалуйста, ввод",
    "Длина нового кода разблокировки не может быть меньше 4 символов",
    "Новый и старый код разблокировки не должны совпадать",
    "Код разблокировки успешно изменен",
    kKeypadNotePukChange,
    &TCardWithPin::ChangePuk,
    &TCardWithPin::ChangePukOnKeypad,
};

// No test that the new PIN differs from the unblock code: they are different codes.
constinit const TCodeTexts kPinUnblockTexts = {
    "Разблокировка",
    "Чтобы разблокировать носитель и установить новый ПИН-код, введите текущий код разблокировки, затем новый "
    "ПИН-код и его подтверждение и нажмите кнопку \"Разблокировать\".",
    "Код разблокировки:",
    "Новый ПИН-код:",
    "Подтверждение нового ПИН-кода:",
    "Разблокировать",
    "код разблокировки",
    "кода разблокировки",
    kNewPinMismatch,
    kNewPinTooShort,
    nullptr,
    "Новый ПИН-код успешно установлен",
    kKeypadNoteUnblock,
    &TCardWithPin::UnblockPin,
    &TCardWithPin::UnblockPinOnKeypad,
};

// Both operation pointers are null, so nothing may be called through them: the function handed to
// RunCodeJob has to carry the response itself.
constinit const TCodeTexts kUnblockByResponseTexts = {
    "Разблокировка",
    "Чтобы разблокировать носитель и установить новый ПИН-код, обратитесь к администратору и сообщите ему "
    "текст, отображаемый в поле \"Вызов\". Введите отклик, который сообщит администратор, затем новый ПИН-код и "
    "его подтверждение и нажмите кнопку \"Разблокировать\".",
    "Отклик:",
    "Новый ПИН-код:",
    "Подтверждение нового ПИН-кода:",
    "Разблокировать",
    "отклик",
    "ПИН-кода", // only the new PIN is typed on the reader
    kNewPinMismatch,
    kNewPinTooShort,
    nullptr,
    "Новый ПИН-код успешно установлен",
    kKeypadNoteNewPin,
    nullptr,
    nullptr,
};

namespace {

const char* const kPukNotActive = "Код разблокировки на носителе не активирован.";
const char* const kPukNoTries =
    "Код разблокировки не может быть изменен.\r\nДостигнуто максмальное количество неудачных попыток.";
const char* const kUnblockNotActive =
    "Носитель не может быть разблокирован.\r\nОперация разблокировки не активирована.";
const char* const kUnblockNoTries =
    "Носитель не может быть разблокирован.\r\nДостигнуто максмальное количество неудачных попыток.";

// Text without the mark stays as it is, and a second occurrence of the mark is left alone.
void ReplaceFirst(std::string& text, std::string_view mark, const std::string& by)
{
    if (const std::size_t at = text.find(mark); at != std::string::npos)
        text.replace(at, mark.size(), by);
}

} // namespace

namespace {

// Two codes compared a byte at a time, every byte of the shorter length looked at: no early end that
// tells where they differ, and no vector compare of the library that would leave the codes in vector
// registers, which the next save of the registers (a signal, the loader binding a symbol) writes into
// memory.
bool SameCode(std::string_view a, std::string_view b)
{
    // Unequal sizes start the result at 1, and since OR only adds bits, no later byte can bring it
    // back to 0. The volatile makes each read and write of differ really happen, which keeps the
    // loop from being cut short or vectorised.
    volatile unsigned char differ = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        differ = static_cast<unsigned char>(differ | (a[i] ^ b[i]));
    return differ == 0;
}

} // namespace

TCodeInputFault CheckCodeInput(const TCodeTexts& texts, std::string_view firstCode, std::string_view newCode,
                               std::string_view confirmation, const std::function<bool()>& skip)
{
    // An empty std::function must not be called, so a missing skip counts as "do not skip".
    const auto skipped = [&] { return skip && skip(); };
    if (!SameCode(newCode, confirmation))
        return TCodeInputFault::Mismatch;
    if (!skipped() && newCode.size() < static_cast<std::size_t>(kMinNewCodeLength))
        return TCodeInputFault::TooShort;
    // A null sameAsOld ends the condition before skip is asked. SameAsOld is therefore returned
    // only for tables that have a message for it, and CodeInputText gives null for None alone.
    if (texts.sameAsOld && !skipped() && SameCode(firstCode, newCode))
        return TCodeInputFault::SameAsOld;
    return TCodeInputFault::None;
}

const char* CodeInputText(const TCodeTexts& texts, TCodeInputFault fault)
{
    switch (fault) {
    case TCodeInputFault::Mismatch: return texts.mismatch;
    case TCodeInputFault::TooShort: return texts.tooShort;
    case TCodeInputFault::SameAsOld: return texts.sameAsOld;
    case TCodeInputFault::None: break;
    }
    return nullptr;
}

std::uint32_t FailureStatus(const TTarvikCard& card) { return card.FLastSW != 0 ? card.FLastSW : SW_NONE; }

// outcome.connected turns true only once the transaction is held and cancelled is not set. After a
// cancelled wait it stays false with no error text, which tells that case from a failed
// connection.
void RunCodeJob(TCardWithPin& card, const std::atomic<bool>& cancelled, TCodeJobOutcome& outcome,
                const std::function<bool(TCardWithPin&)>& operation)
{
    const auto failed = [&] {
        outcome.errorText = card.GetErrorText();
        outcome.pcscResult = card.FLastResult;
    };
    if (!card.ConnectCard()) {
        failed();
        return;
    }
    {
        // The inner block ends the guard's life, and with it the transaction, before the
        // Disconnect below can run.
        const TTransactionGuard transaction(card);
        // No code leaves outside a transaction of our own, nor after the wait for it was given up.
        if (!transaction.Began()) {
            failed();
        } else if (!cancelled) {
            outcome.connected = true;
            card.SelectApplication();
            // result keeps its 0 on success; FailureStatus never gives 0, so a failed operation
            // cannot be mistaken for a finished one.
            if (!operation(card))
                outcome.result = FailureStatus(card);
        }
    }
    if (!outcome.connected)
        card.Disconnect();
}

// For 0x32 the low four bits are 2, so tries are left; 0x30 is above 0 but has none. The sign test
// is needed as well: -1, a failed query, would pass the mask with 15.
bool HasTriesLeft(int tries) { return tries > 0 && (tries & 0x0F) != 0; }

const char* PukChangeRefusal(int pukTries)
{
    // Zero and the negative values of a failed or unfinished query all count as not active, so the
    // next test sees only counters above 0.
    if (pukTries <= 0)
        return kPukNotActive;
    if (!HasTriesLeft(pukTries))
        return kPukNoTries;
    return nullptr;
}

const char* UnblockRefusal(int pukTries, int crTries)
{
    if (pukTries <= 0 && crTries <= 0)
        return kUnblockNotActive;
    // One usable way is enough: 0x30 with 0x32 gives no refusal, while 0x30 with 0 passes the
    // first test, because one way is active, and is refused here.
    if (!HasTriesLeft(pukTries) && !HasTriesLeft(crTries))
        return kUnblockNoTries;
    return nullptr;
}

int KeypadSeconds(std::uint8_t readerTimeOut)
{
    return readerTimeOut != 0 ? readerTimeOut : pinpad::kKeypadTimeoutSeconds;
}

bool KeypadWanted(const TCardWithPin& card) { return card.KnownFamily() && !pinpad::TurnedOffByEnvironment(); }

TKeypadFacts AskKeypad(TCardWithPin& card)
{
    TKeypadFacts facts;
    facts.available = card.KeypadAvailable();
    const pinpad::ReaderFeatures& features = card.ReaderFeatures();
    facts.seconds = KeypadSeconds(features.timeOut2);
    facts.minLength = features.MinLength();
    facts.maxLength = features.MaxLength();
    return facts;
}

std::string KeypadWaitingText(int secondsLeft)
{
    const std::string text = "Считыватель ждёт ввода";
    return secondsLeft > 0 ? text + ": " + std::to_string(secondsLeft) + " с" : text;
}

std::string KeypadFailureMessage(std::uint32_t result, const TCodeTexts& texts, int minLength, int maxLength)
{
    // A card status word has 16 bits. Any larger value skips the keypad answers and goes straight
    // to CardResultMessage.
    if (result <= 0xFFFF) {
        switch (pinpad::ClassifyKeypadAnswer(static_cast<std::uint16_t>(result))) {
        case pinpad::KeypadOutcome::TimedOut: return kKeypadTimedOut;
        // The empty string is a signal to show nothing, not a missing text.
        case pinpad::KeypadOutcome::Cancelled: return {};
        case pinpad::KeypadOutcome::CodesDiffer: return texts.mismatch;
        case pinpad::KeypadOutcome::LengthOutside: {
            // With "ПИН-кода", 4 and 8 the marks become "Длина ПИН-кода должна быть от 4 до 8
            // символов".
            std::string text = kKeypadLengthOutside;
            ReplaceFirst(text, "%1", texts.entryName);
            ReplaceFirst(text, "%2", std::to_string(minLength));
            ReplaceFirst(text, "%3", std::to_string(maxLength));
            return text;
        }
        // These outcomes are not the reader's own refusals, so they leave the switch and get the
        // same wording as typed codes.
        case pinpad::KeypadOutcome::Done:
        case pinpad::KeypadOutcome::CardRefused: break;
        }
    }
    return CardResultMessage(result, texts.codeName);
}

std::uint16_t Crc16(const std::uint8_t* data, int n)
{
    // The data pointer is not read in this case and may be null.
    if (n <= 0)
        return 0;
    std::uint16_t crc = 0xFFFF;
    for (int i = 0; i < n; ++i) {
        // Handles a whole byte per round without a table. For the single byte 00, a becomes FF,
        // then 0F once the cast drops the bits above the eighth; crc becomes 0F87, and the final
        // complement gives F078.
        std::uint8_t a = static_cast<std::uint8_t>((crc & 0xFF) ^ data[i]);
        a = static_cast<std::uint8_t>(a ^ (a << 4));
        crc = static_cast<std::uint16_t>((a << 8) ^ (a << 3) ^ (a >> 4) ^ (crc >> 8));
    }
    return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

// The remainder is 0 to 88, so the sum always has two digits. For "123456789" the CRC is 906E, or
// 36974; its remainder is 39 and the check number 50.
int CheckNumber(const std::uint8_t* data, int n) { return Crc16(data, n) % 89 + 11; }

std::string HexPairs(const std::uint8_t* bytes, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ' ';
        out += HexBytes(bytes + i, 1);
    }
    return out;
}

// "1A2B" and "1A 2B" both give the bytes 1A, 2B, while "1 2" gives 01, 02: a blank closes a group
// even after one digit.
bool ParseResponse(std::string_view typed, TAdminResponse& response)
{
    std::size_t count = 0;
    int digitsInGroup = 0; // of the group being typed: 0 after a blank
    bool bad = false;
    for (const char c : typed) {
        if (c == ' ' || c == '\t') {
            digitsInGroup = 0;
            continue;
        }
        const int value = HexDigitValue(c);
        if (value < 0) {
            bad = true;
            break;
        }
        if (digitsInGroup == 0 || digitsInGroup == 2) { // a new group, the field's blank after a pair
            // Checked before the write, so a ninth group is refused instead of running past the
            // array.
            if (count == response.size()) {
                bad = true;
                break;
            }
            response[count++] = static_cast<std::uint8_t>(value);
            digitsInGroup = 1;
        } else {
            // A group is already open here, so count is at least 1. The first digit moves to the
            // high half: 1 followed by A gives 1A.
            response[count - 1] = static_cast<std::uint8_t>(response[count - 1] << 4 | value);
            digitsInGroup = 2;
        }
    }
    // Too few groups fail here too, and the wipe removes the bytes already parsed. On success all
    // eight have been overwritten, so the caller need not clear response first.
    if (bad || count != response.size()) {
        WipeBytes(response.data(), response.size());
        return false;
    }
    return true;
}
