// Change of the PIN, given the current PIN.
#pragma once

#include "ui/CodeDialog.h"

class TPinChangeDlg : public TCodeDialog {
    Q_OBJECT
public:
    explicit TPinChangeDlg(QWidget* parent = nullptr);
};
