/*
 * Hands TCodeDialog the unblocking texts and a size; all behaviour is inherited.
 */
#include "ui/PinUnblock.h"

namespace {

const TCodeDialogTexts kTexts = {kPinUnblockTexts, QSize(304, 249)};

} // namespace

TPinUnblockDlg::TPinUnblockDlg(QWidget* parent) : TCodeDialog(kTexts, parent) {}
