// The keyboard-state seam: whether Ctrl or Shift is held down at this moment.
// The program asks the windowing system (the physical keys, not the last input event);
// window tests install a fake, since the offscreen platform reports no keys at all.
#pragma once

class IKeyboardState {
public:
    virtual ~IKeyboardState() = default;
    virtual bool CtrlDown() const = 0;
    virtual bool ShiftDown() const = 0;
};

// The state the windows consult; the real one unless a test installed another.
IKeyboardState& KeyboardState();
// Installs a replacement (tests); nullptr restores the real one. Returns the previous one.
IKeyboardState* SetKeyboardState(IKeyboardState* state);
