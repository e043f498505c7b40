/*
 * Sets up the shared code dialog for unblocking: its table pairs the texts with the keypad
 * operation, while CardOperation covers codes typed in the window.
 */
#include "ui/PinUnblock.h"

#include "ui/KeypadWait.h"

#include "card/SupportedCard.h"

namespace {

// No test that the new PIN differs from the unblock code: they are different codes.
const TCodeDialogTexts kTexts = {
    "Разблокировка",
    QSize(304, 249),
    "Чтобы разблокировать носитель и установить новый ПИН-код, введите текущий код разблокировки, затем новый "
    "ПИН-код и его подтверждение и нажмите кнопку \"Разблокировать\".",
    "Код разблокировки:",
    "Новый ПИН-код:",
    "Подтверждение нового ПИН-кода:",
    "Разблокировать",
    "код разблокировки",
    kNewPinMismatch,
    kNewPinTooShort,
    nullptr,
    "Новый ПИН-код успешно установлен",
    kKeypadNoteUnblock,
    &TCardWithPin::UnblockPinOnKeypad,
};

} // namespace

// The null entry in kTexts stands where the PIN change table has its message about equal codes, so
// whatever reads it must allow for null.
TPinUnblockDlg::TPinUnblockDlg(QWidget* parent) : TCodeDialog(kTexts, parent) {}

TCodeDialog::TCodeOperation TPinUnblockDlg::CardOperation() const
{
    // Under the shared signature, oldCode carries the unblock code here, not a PIN.
    return [](TCardWithPin& card, const std::string& oldCode, const std::string& newCode) {
        return card.UnblockPin(oldCode, newCode);
    };
}
