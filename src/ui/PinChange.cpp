/*
 * Sets up the shared code dialog for a PIN change: a table of texts with the keypad operation, and
 * a function for typed codes.
 */
#include "ui/PinChange.h"

#include "ui/KeypadWait.h"

#include "card/SupportedCard.h"

namespace {

// Filled by position: neighbouring entries are mostly strings, so two swapped ones still compile
// but show in the wrong place.
const TCodeDialogTexts kTexts = {
    "Изменение ПИН-кода",
    QSize(276, 249),
    "Чтобы изменить ПИН-код носителя, введите текущий ПИН-код, затем новый ПИН-код и его подтверждение и "
    "нажмите кнопку \"Изменить\".",
    "Текущий ПИН-код:",
    "Новый ПИН-код:",
    "Подтверждение нового ПИН-кода:",
    "Изменить",
    "ПИН-код",
    kNewPinMismatch,
    kNewPinTooShort,
    "Новый и старый ПИН-код не должны совпадать",
    "ПИН-код успешно изменен",
    kKeypadNotePinChange,
    &TCardWithPin::ChangePinOnKeypad,
};

} // namespace

TPinChangeDlg::TPinChangeDlg(QWidget* parent) : TCodeDialog(kTexts, parent) {}

TCodeDialog::TCodeOperation TPinChangeDlg::CardOperation() const
{
    // Captures nothing, so it does not depend on the dialog's lifetime.
    return [](TCardWithPin& card, const std::string& oldCode, const std::string& newCode) {
        return card.ChangePin(oldCode, newCode);
    };
}
