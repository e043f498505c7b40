// A terminal command's card work on a worker thread, waited for with a deadline. pcsc-lite lets a shared
// connection and the beginning of a transaction wait, without a timeout, for as long as another program
// holds the token in a transaction; the command must not hang with it. The work runs on a worker while
// the command's thread watches the calls that can wait: one that has waited longer than the limit ends
// the wait. The worker cannot be interrupted then; it is left behind with everything it uses (the
// process ends without joining it, see TerminalWorkLeftBehind).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

struct TCardWorkOutcome {
    bool finished = true;
    std::string reader;                 // not finished: the reader whose token the last waiting call waited for
    std::chrono::milliseconds waited{}; // not finished: how long it had waited
};

// Runs work on a worker thread and waits for it. The work is given a flag set once the wait is given up:
// a reading passed it as its cancellation sends nothing more. limit 0 gives up as soon as a call
// visibly waits. Everything the work uses must be its own (captured by value or shared).
TCardWorkOutcome RunCardWork(std::chrono::milliseconds limit,
                             std::function<void(const std::atomic<bool>& givenUp)> work);

// Whether a worker was left behind, still waiting inside PC/SC: the program must then end at once
// (std::_Exit) instead of destroying what the worker may still touch.
bool TerminalWorkLeftBehind();
