// The four operations on a token's access codes as the code dialogs and the terminal mode both do them:
// their words (captions, field captions, messages, the keypad notes), the tests of what was typed, the
// main window's refusals on the counters it shows, and the administrator response's hex form. No Qt: the
// dialogs show these texts, the terminal prints the same.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class TCardWithPin;
class TTarvikCard;

// What tells one code operation apart. The fields are asked in this order: the first code (the current
// code, the unblock code, or the administrator's response), the new code, its confirmation.
struct TCodeTexts {
    const char* caption;
    const char* instruction;    // the dialog's Label1
    const char* oldCaption;     // the first field's caption
    const char* newCaption;     // the new code's
    const char* confirmCaption; // the confirmation's
    const char* okCaption;
    const char* codeName;  // for CardResultMessage: what a wrong-code answer refers to
    const char* entryName; // the code typed on a reader's keypad, in "Длина ... должна": "ПИН-кода"
    const char* mismatch;  // new code and confirmation differ
    const char* tooShort;  // new code shorter than kMinNewCodeLength characters
    const char* sameAsOld; // new code equals the first one; nullptr: that test is not made
    const char* success;
    // With a reader that takes the codes on its own keypad: what to type there in which order.
    const char* keypadNote;
    // The card operation with the typed codes (first, new) and with the codes typed on the reader;
    // nullptr for the administrator's unblock, whose operations take the response.
    bool (TCardWithPin::*operation)(const std::string&, const std::string&);
    bool (TCardWithPin::*keypadOperation)();
};

// The texts of the new-PIN tests: the PIN change and both unblock dialogs ask for a new PIN alike.
inline constexpr char kNewPinMismatch[] =
    "Новый ПИН-код и его подтверждение не совпадают\r\nПовторите, пожалуйста, ввод";
inline constexpr char kNewPinTooShort[] = "Длина нового ПИН-кода не может быть меньше 4 символов";

// The notes that say what to type on the reader and in which order.
inline constexpr char kKeypadNotePinChange[] = "Введите на клавиатуре считывателя текущий ПИН-код, затем дважды новый";
inline constexpr char kKeypadNotePukChange[] =
    "Введите на клавиатуре считывателя текущий код разблокировки, затем дважды новый";
inline constexpr char kKeypadNoteUnblock[] =
    "Введите на клавиатуре считывателя код разблокировки, затем дважды новый ПИН-код";
inline constexpr char kKeypadNoteNewPin[] = "Введите на клавиатуре считывателя дважды новый ПИН-код";

// The reader's answers shown to the holder.
inline constexpr char kKeypadTimedOut[] =
    "Время ввода на клавиатуре считывателя истекло\r\nПовторите, пожалуйста, ввод";
inline constexpr char kKeypadLengthOutside[] =
    "Длина %1 должна быть от %2 до %3 символов\r\nПовторите, пожалуйста, ввод";

extern const TCodeTexts kPinChangeTexts;  // change the PIN, given the current PIN
extern const TCodeTexts kPukChangeTexts;  // change the unblock code, given the current one
extern const TCodeTexts kPinUnblockTexts; // a new PIN, given the unblock code
// A new PIN, given the administrator's response to the token's challenge (oldCaption is the response's).
extern const TCodeTexts kUnblockByResponseTexts;

// The rest of the administrator's unblock.
inline constexpr char kChallengeCaption[] = "Вызов:";
// Label1 where the new PIN is typed on the reader's keypad.
inline constexpr char kUnblockByResponseKeypadInstruction[] =
    "Чтобы разблокировать носитель и установить новый ПИН-код, обратитесь к администратору и сообщите ему "
    "текст, отображаемый в поле \"Вызов\". Введите отклик, который сообщит администратор, и нажмите кнопку "
    "\"Разблокировать\".";
inline constexpr char kBadResponse[] =
    "Поле \"Отклик\" должно быть заполнено и \r\nдолжно содержать 8 групп по 2 символа";
inline constexpr char kNewChallengeNote[] = "\r\nСообщите администратору новое значение поля \"Вызов\"";

// The first line of the message when the token cannot be connected; the card's error text follows.
inline constexpr char kConnectFailed[] = "Ошибка работы к носителем\r\n";

// ---- what was typed ----

constexpr int kMinNewCodeLength = 4;

enum class TCodeInputFault { None, Mismatch, TooShort, SameAsOld };

// The tests a code dialog makes on the codes typed (code page 1251 bytes, one per character), in its
// order, the first that fails: the confirmation equals the new code (exact comparison, never left out),
// the new code has kMinNewCodeLength characters at least, and it differs from the first code (only where
// texts.sameAsOld). skip, when given, is asked anew before each of the last two tests: true leaves that
// test out (the window's Ctrl key; the terminal has none).
TCodeInputFault CheckCodeInput(const TCodeTexts& texts, std::string_view firstCode, std::string_view newCode,
                               std::string_view confirmation, const std::function<bool()>& skip = nullptr);
// The message of a failed test (nullptr for None).
const char* CodeInputText(const TCodeTexts& texts, TCodeInputFault fault);

// ---- the card work ----

// The result of a failed card operation: the card's last status word, or "no answer" (SW_NONE) when the
// operation failed without one, so that a failure can never read as success.
std::uint32_t FailureStatus(const TTarvikCard& card);

// What a code operation's card work leaves: shared with a caller that may have given up waiting for it.
struct TCodeJobOutcome {
    bool connected = false;   // connected and in a transaction of its own; else errorText, pcscResult tell why
    std::uint32_t result = 0; // 0 done, else FailureStatus
    std::string errorText;
    std::uint32_t pcscResult = 0;
};

// The card work of one code operation, as a dialog's button and the terminal both do it: connect, a
// transaction of its own, the application selected, operation, the transaction ended. Once granted the
// transaction, nothing is sent when cancelled is set (the wait for it was given up). The card stays
// connected after a transaction (its destruction ends the connection), disconnected after a failure.
void RunCodeJob(TCardWithPin& card, const std::atomic<bool>& cancelled, TCodeJobOutcome& outcome,
                const std::function<bool(TCardWithPin&)>& operation);

// ---- the main window's refusals, on the counters it shows ----

// A tries counter with tries left: above 0 and its low four bits not 0.
bool HasTriesLeft(int tries);
// Why the unblock code cannot be changed (not active, no tries left); nullptr: the dialog opens.
const char* PukChangeRefusal(int pukTries);
// Why the token cannot be unblocked (neither way active, neither with tries left); nullptr: it can.
const char* UnblockRefusal(int pukTries, int crTries);
// The window unblocks by the administrator's response whenever that key is active, else with the unblock code.
inline bool UnblocksByResponse(int crTries) { return crTries > 0; }

// ---- the reader's keypad ----

// The reader's time for a key: what it told (the second time-out of its PIN properties), else 30 s.
int KeypadSeconds(std::uint8_t readerTimeOut);

// What a code operation needs to know of the reader's keypad.
struct TKeypadFacts {
    bool available = false; // the reader takes this family's codes on its keypad
    int seconds = 0;        // KeypadSeconds
    int minLength = 0;      // the reader's limits
    int maxLength = 0;
};
// Whether the keypad is worth asking about: a token of a known family, the keypad not turned off.
bool KeypadWanted(const TCardWithPin& card);
// The reader's keypad as the card's current connection tells it (card work).
TKeypadFacts AskKeypad(TCardWithPin& card);

// While the reader waits for the holder: "Считыватель ждёт ввода: 27 с" with the seconds left, without
// them once the time is down (a key typed gives the reader its time anew, which this computer does not see).
std::string KeypadWaitingText(int secondsLeft);

// What the holder is told when a code operation on the keypad failed with result (the status word, or
// SW_NONE): the reader's own answers (texts.mismatch for new codes that differ, the reader's limits
// minLength and maxLength for texts.entryName), else the card's as with typed codes (texts.codeName as
// there). Empty: nothing is shown (the holder cancelled on the reader). UTF-8.
std::string KeypadFailureMessage(std::uint32_t result, const TCodeTexts& texts, int minLength, int maxLength);

// ---- challenge and response ----

using TAdminResponse = std::array<std::uint8_t, 8>;

// CRC-16 of the X.25 kind (reflected CCITT polynomial, start FFFF, final complement): check value 906E
// over "123456789". 0 for n <= 0.
std::uint16_t Crc16(const std::uint8_t* data, int n);
// The check number of a field's bytes, 11 to 99: (Crc16 mod 89) + 11; 11 when there are no bytes.
int CheckNumber(const std::uint8_t* data, int n);

// Bytes as the hex field shows them: pairs of upper-case digits separated by single blanks.
std::string HexPairs(const std::uint8_t* bytes, std::size_t count);

// The administrator's response as typed into the hex field: blanks (runs of them count as one) separate
// the groups, and a digit typed right after a complete pair starts a new group, as the field's own blank
// does; every group of one or two digits is one byte. True when that gives exactly 8 bytes; false for
// any other count and for a character that is no hex digit or blank (the field would have dropped it,
// leaving a response other than the one read out). response is wiped on false.
bool ParseResponse(std::string_view typed, TAdminResponse& response);
