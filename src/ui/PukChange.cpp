/*
 * A code dialog that adds only its texts and size to TCodeDialog.
 */
#include "ui/PukChange.h"

namespace {

const TCodeDialogTexts kTexts = {kPukChangeTexts, QSize(299, 249)};

} // namespace

TPukChangeDlg::TPukChangeDlg(QWidget* parent) : TCodeDialog(kTexts, parent) {}
