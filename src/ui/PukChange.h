// Change of the unblock code, given the current unblock code.
#pragma once

#include "ui/CodeDialog.h"

class TPukChangeDlg : public TCodeDialog {
    Q_OBJECT
public:
    explicit TPukChangeDlg(QWidget* parent = nullptr);
};
