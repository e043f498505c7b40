/*
 * Answers from one replaceable pointer; while it is null, a built-in object asks Qt afresh on each
 * call.
 */
#include "ui/KeyboardState.h"

#include <QGuiApplication>

namespace {

class SystemKeyboardState final : public IKeyboardState {
public:
    bool CtrlDown() const override { return QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier; }
    bool ShiftDown() const override { return QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier; }
};

SystemKeyboardState systemState;
IKeyboardState* current = nullptr;

} // namespace

IKeyboardState& KeyboardState() { return current ? *current : systemState; }

// Ownership stays with the caller: state must outlive its installation, until another pointer
// replaces it.
IKeyboardState* SetKeyboardState(IKeyboardState* state)
{
    IKeyboardState* previous = current;
    current = state;
    return previous;
}
