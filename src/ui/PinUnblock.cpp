#include "ui/PinUnblock.h"

#include "card/SupportedCard.h"

namespace {

const TCodeDialogTexts kTexts = {kPinUnblockTexts, QSize(304, 249)};

} // namespace

TPinUnblockDlg::TPinUnblockDlg(QWidget* parent) : TCodeDialog(kTexts, parent) {}

TCodeDialog::TCodeOperation TPinUnblockDlg::CardOperation() const
{
    return [](TCardWithPin& card, const std::string& oldCode, const std::string& newCode) {
        return card.UnblockPin(oldCode, newCode);
    };
}
