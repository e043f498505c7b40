/*
 * Supplies TCodeDialog with what is particular to changing the unblock code: the constructor hands
 * it kTexts, and CardOperation gives it the card call for two codes passed as strings.
 */
#include "ui/PukChange.h"

#include "ui/KeypadWait.h"

#include "card/SupportedCard.h"

namespace {

// Initialized by position: swapping two strings still compiles but puts them in the wrong places.
const TCodeDialogTexts kTexts = {
    "Изменение кода разблокировки",
    QSize(299, 249),
    "Чтобы изменить код разблокировки носителя, введите текущий код разблокировки, затем новый код и его "
    "подтверждение и нажмите кнопку \"Изменить\".",
    "Текущий код разблокировки:",
    "Новый код разблокировки:",
    "Подтверждение нового кода разблокировки:",
    "Изменить",
    "код разблокировки",
    "Новый код разблокировки и его подтверждение не совпадают\r\nПовторите, пожалуйста, ввод",
    "Длина нового кода разблокировки не может быть меньше 4 символов",
    "Новый и старый код разблокировки не должны совпадать",
    "Код разблокировки успешно изменен",
    kKeypadNotePukChange,
    &TCardWithPin::ChangePukOnKeypad,
};

} // namespace

TPukChangeDlg::TPukChangeDlg(QWidget* parent) : TCodeDialog(kTexts, parent) {}

TCodeDialog::TCodeOperation TPukChangeDlg::CardOperation() const
{
    // Captures nothing, so it does not depend on the dialog's lifetime.
    return [](TCardWithPin& card, const std::string& oldCode, const std::string& newCode) {
        return card.ChangePuk(oldCode, newCode);
    };
}
