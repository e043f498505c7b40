// The code operations' rules that the dialogs and the terminal share: the tests of what was typed, the
// main window's refusals on the counters, the keypad's answers in words, the response as the hex field
// takes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/CodeOperations.h"

namespace {

struct TInputCase {
    const char* name;
    const TCodeTexts* texts;
    std::string first, code, confirmation;
    std::vector<bool> ctrl; // the key's state at each reading, in order; empty: never held
    TCodeInputFault fault;
    int readings; // how often the key was read
};

// Catches: a test made in another order, one left out where the dialog makes it (or made where it does
// not: the unblock allows the unblock code as the new PIN), the confirmation skipped with Ctrl, Ctrl read
// once for both tests it may skip, or a blank or the letter case ignored in a comparison.
TEST(CodeInput, TheDialogsTestsInTheirOrder)
{
    const TInputCase cases[] = {
        {"accepted", &kPinChangeTexts, "1234", "5678", "5678", {}, TCodeInputFault::None, 2},
        {"mismatch first", &kPinChangeTexts, "12", "12", "123", {true, true}, TCodeInputFault::Mismatch, 0},
        {"a trailing blank differs", &kPinChangeTexts, "1", "5678", "5678 ", {}, TCodeInputFault::Mismatch, 0},
        {"letter case differs", &kPukChangeTexts, "1", "abcd", "ABCD", {}, TCodeInputFault::Mismatch, 0},
        {"too short", &kPinChangeTexts, "1234", "567", "567", {}, TCodeInputFault::TooShort, 1},
        {"empty is too short", &kPinUnblockTexts, "", "", "", {}, TCodeInputFault::TooShort, 1},
        {"too short with Ctrl", &kPinUnblockTexts, "1", "567", "567", {true}, TCodeInputFault::None, 1},
        {"same as old", &kPukChangeTexts, "12345678", "12345678", "12345678", {}, TCodeInputFault::SameAsOld, 2},
        {"Ctrl released for the second test",
         &kPinChangeTexts,
         "12",
         "12",
         "12",
         {true, false},
         TCodeInputFault::SameAsOld,
         2},
        {"same as old with Ctrl", &kPinChangeTexts, "1234", "1234", "1234", {false, true}, TCodeInputFault::None, 2},
        {"unblock code as new PIN", &kPinUnblockTexts, "1234", "1234", "1234", {}, TCodeInputFault::None, 1},
        {"response: no old-code test", &kUnblockByResponseTexts, "", "1234", "1234", {}, TCodeInputFault::None, 1},
    };
    for (const TInputCase& c : cases) {
        int readings = 0;
        const auto ctrl = [&] {
            const bool held = readings < static_cast<int>(c.ctrl.size()) && c.ctrl[readings];
            ++readings;
            return held;
        };
        EXPECT_EQ(CheckCodeInput(*c.texts, c.first, c.code, c.confirmation, ctrl), c.fault) << c.name;
        EXPECT_EQ(readings, c.readings) << c.name;
        // Without the key (the terminal): as if never held.
        EXPECT_EQ(CheckCodeInput(*c.texts, c.first, c.code, c.confirmation),
                  CheckCodeInput(*c.texts, c.first, c.code, c.confirmation, [] { return false; }))
            << c.name;
    }
    EXPECT_STREQ(CodeInputText(kPukChangeTexts, TCodeInputFault::TooShort),
                 "Длина нового кода разблокировки не может быть меньше 4 символов");
    EXPECT_STREQ(CodeInputText(kPinChangeTexts, TCodeInputFault::SameAsOld),
                 "Новый и старый ПИН-код не должны совпадать");
    EXPECT_EQ(CodeInputText(kPinChangeTexts, TCodeInputFault::None), nullptr);
}

// Catches: a refusal on a counter that still allows the action, none where the window refuses (an unblock
// code not active or out of tries, neither way of unblocking left), or the rows tested in another order.
TEST(CodeRefusals, TheWindowsPreChecks)
{
    struct TCase {
        int puk, cr;
        const char* pukChange; // nullptr: allowed
        const char* unblock;
    };
    const char* const pukOff = "Код разблокировки на носителе не активирован.";
    const char* const pukOut =
        "Код разблокировки не может быть изменен.\r\nДостигнуто максмальное количество неудачных попыток.";
    const char* const off = "Носитель не может быть разблокирован.\r\nОперация разблокировки не активирована.";
    const char* const out =
        "Носитель не может быть разблокирован.\r\nДостигнуто максмальное количество неудачных попыток.";
    const TCase cases[] = {
        {0x55, 0, nullptr, nullptr}, {0x51, 0x00, nullptr, nullptr}, {0x50, 0, pukOut, out},
        {0, 0, pukOff, off},         {-1, -1, pukOff, off},          {0x30, 0x35, pukOut, nullptr},
        {0, 0x55, pukOff, nullptr},  {0x50, 0x50, pukOut, out},      {0xFF, 0, nullptr, nullptr},
        {0xF0, 0, pukOut, out},
    };
    for (const TCase& c : cases) {
        const auto text = [](const char* s) { return std::string(s ? s : "(allowed)"); };
        EXPECT_EQ(text(PukChangeRefusal(c.puk)), text(c.pukChange)) << std::hex << c.puk << " " << c.cr;
        EXPECT_EQ(text(UnblockRefusal(c.puk, c.cr)), text(c.unblock)) << std::hex << c.puk << " " << c.cr;
    }
    EXPECT_TRUE(UnblocksByResponse(0x50));
    EXPECT_FALSE(UnblocksByResponse(0));
    EXPECT_FALSE(UnblocksByResponse(-1));
}

// Catches: a reader's answer shown as a card error, a cancel on the reader shown at all, the reader's
// limits not put into their sentence, or the card's own answers not worded as with typed codes.
TEST(KeypadMessages, TheReadersAnswersInWords)
{
    const struct {
        std::uint32_t result;
        std::string text;
    } cases[] = {
        {0x6400, "Время ввода на клавиатуре считывателя истекло\r\nПовторите, пожалуйста, ввод"},
        {0x6401, ""},
        {0x6402, kNewPinMismatch},
        {0x6403, "Длина ПИН-кода должна быть от 4 до 8 символов\r\nПовторите, пожалуйста, ввод"},
        {0x63C2, "Неправильный ПИН-код. Осталось попыток - 2"},
        {0x6983, "ПИН-код блокирован"},
        {0x10000, "Ошибка работы с картой 10000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeypadFailureMessage(c.result, kPinChangeTexts, 4, 8), c.text) << std::hex << c.result;
}

// Catches: a response taken otherwise than the hex field takes it (pairs typed without blanks, single
// digits as bytes, runs of blanks, lower case), a count other than eight accepted, or a character the
// field would have dropped silently dropped here too, leaving another response than the one read out.
TEST(AdminResponse, TakenAsTheHexFieldTakesIt)
{
    const struct {
        const char* typed;
        bool ok;
        TAdminResponse bytes;
    } cases[] = {
        {"0A 1B 2C 3D 4E 5F 60 71", true, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71}},
        {"0a1b2c3d4e5f6071", true, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71}},
        {"  0A   1B\t2C 3D 4E 5F 60 71  ", true, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71}},
        {"1 2 3 4 5 6 7 F", true, {1, 2, 3, 4, 5, 6, 7, 15}},
        {"ABC 1 2 3 4 5 6", true, {0xAB, 0x0C, 1, 2, 3, 4, 5, 6}},
        {"0A 1B 2C 3D 4E 5F 60", false, {}},
        {"0A 1B 2C 3D 4E 5F 60 71 82", false, {}},
        {"0A 1B 2C 3D 4E 5F 60 7G", false, {}},
        {"0A-1B-2C-3D-4E-5F-60-71", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        TAdminResponse got{};
        got.fill(0xEE);
        EXPECT_EQ(ParseResponse(c.typed, got), c.ok) << c.typed;
        EXPECT_EQ(got, c.ok ? c.bytes : TAdminResponse{}) << c.typed; // wiped when refused
    }
    const TAdminResponse r = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71};
    EXPECT_EQ(HexPairs(r.data(), r.size()), "0A 1B 2C 3D 4E 5F 60 71");
    EXPECT_EQ(HexPairs(r.data(), 0), "");
}

} // namespace
