// Unblocking with the unblock code: sets a new PIN on a blocked token.
#pragma once

#include "ui/CodeDialog.h"

class TPinUnblockDlg : public TCodeDialog {
    Q_OBJECT
public:
    explicit TPinUnblockDlg(QWidget* parent = nullptr);
};
