#include "ui/PukChange.h"

#include "card/SupportedCard.h"

namespace {

const TCodeDialogTexts kTexts = {kPukChangeTexts, QSize(299, 249)};

} // namespace

TPukChangeDlg::TPukChangeDlg(QWidget* parent) : TCodeDialog(kTexts, parent) {}

TCodeDialog::TCodeOperation TPukChangeDlg::CardOperation() const
{
    return [](TCardWithPin& card, const std::string& oldCode, const std::string& newCode) {
        return card.ChangePuk(oldCode, newCode);
    };
}
