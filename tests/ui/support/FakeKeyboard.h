// A keyboard state the window tests set by hand (the offscreen platform reports no keys). Ctrl can be
// scripted read by read, for the dialogs that read it anew for each of their tests.
#pragma once

#include "ui/KeyboardState.h"

#include <deque>
#include <utility>

class TFakeKeyboard final : public IKeyboardState {
public:
    TFakeKeyboard() : FPrevious(SetKeyboardState(this)) {}
    ~TFakeKeyboard() override { SetKeyboardState(FPrevious); }
    TFakeKeyboard(const TFakeKeyboard&) = delete;
    TFakeKeyboard& operator=(const TFakeKeyboard&) = delete;

    // Ctrl held or not, at every read.
    void SetCtrl(bool down) { FCtrl = {down}; }
    // Ctrl read by read: each read takes the next answer; the last one repeats.
    void SetCtrl(std::deque<bool> answers) { FCtrl = std::move(answers); }
    void SetShift(bool down) { FShift = down; }

    bool CtrlDown() const override
    {
        if (FCtrl.empty())
            return false;
        const bool down = FCtrl.front();
        if (FCtrl.size() > 1)
            FCtrl.pop_front();
        return down;
    }
    bool ShiftDown() const override { return FShift; }

private:
    IKeyboardState* FPrevious;
    mutable std::deque<bool> FCtrl;
    bool FShift = false;
};
