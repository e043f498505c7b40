// A keyboard state the window tests set by hand (the offscreen platform reports no keys).
#pragma once

#include "ui/KeyboardState.h"

class TFakeKeyboard final : public IKeyboardState {
public:
    TFakeKeyboard() : FPrevious(SetKeyboardState(this)) {}
    ~TFakeKeyboard() override { SetKeyboardState(FPrevious); }
    TFakeKeyboard(const TFakeKeyboard&) = delete;
    TFakeKeyboard& operator=(const TFakeKeyboard&) = delete;

    bool CtrlDown() const override { return ctrl; }
    bool ShiftDown() const override { return shift; }

    bool ctrl = false;
    bool shift = false;

private:
    IKeyboardState* FPrevious;
};
