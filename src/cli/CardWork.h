// A terminal command's card work on a worker thread, waited for with a deadline. pcsc-lite lets a shared
// connection and the beginning of a transaction wait, without a timeout, for as long as another program
// holds the token in a transaction, and a reader control call (the feature list, the keypad's properties,
// a keypad request) for as long as the reader's driver does not answer; the command must not hang with
// either. The work runs on a worker while the command's thread watches the connections and transactions:
// one that has waited longer than the limit ends the wait. The worker cannot be interrupted then; it is
// left behind with everything it uses (the process ends without joining it, see TerminalWorkLeftBehind).
// A control call past the limit fails instead (kETimeout), and the work goes on without that reader.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A reader whose driver did not answer a control call within the limit.
struct TSilentReader {
    std::string reader;
    std::chrono::milliseconds waited{};
};

struct TCardWorkOutcome {
    bool finished = true;
    std::string reader;                 // not finished: the reader whose token the last waiting call waited for
    std::chrono::milliseconds waited{}; // not finished: how long it had waited
    std::vector<TSilentReader> silent;  // the readers that did not answer, finished or not
};

// Runs work on a worker thread and waits for it. The work is given a flag set once the wait is given up:
// a reading passed it as its cancellation sends nothing more. limit 0 gives up as soon as a call
// visibly waits. Everything the work uses must be its own (captured by value or shared).
//
// A reader control call runs on a thread of its own meanwhile. Past the limit (for a keypad request,
// which waits for the holder's keys, past the limit and five minutes) it fails with kETimeout and is left
// behind; everything else on its PC/SC context then fails at once (a release or disconnect succeeds
// without reaching pcsc-lite, which would wait for the call that hangs), so the work goes on with the
// other readers.
TCardWorkOutcome RunCardWork(std::chrono::milliseconds limit,
                             std::function<void(const std::atomic<bool>& givenUp)> work);

// Whether a worker or a control call was left behind, still waiting inside PC/SC: the program must then
// end at once (std::_Exit) instead of destroying what it may still touch.
bool TerminalWorkLeftBehind();
