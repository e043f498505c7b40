#include "ui/PinChange.h"

#include "card/SupportedCard.h"

namespace {

const TCodeDialogTexts kTexts = {kPinChangeTexts, QSize(276, 249)};

} // namespace

TPinChangeDlg::TPinChangeDlg(QWidget* parent) : TCodeDialog(kTexts, parent) {}

TCodeDialog::TCodeOperation TPinChangeDlg::CardOperation() const
{
    return [](TCardWithPin& card, const std::string& oldCode, const std::string& newCode) {
        return card.ChangePin(oldCode, newCode);
    };
}
