/*
 * Sets up the shared TCodeDialog with the PIN-change texts and a size, adding no behaviour.
 */
#include "ui/PinChange.h"

namespace {

const TCodeDialogTexts kTexts = {kPinChangeTexts, QSize(276, 249)};

} // namespace

TPinChangeDlg::TPinChangeDlg(QWidget* parent) : TCodeDialog(kTexts, parent) {}
