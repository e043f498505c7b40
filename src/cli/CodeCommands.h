// The terminal's commands on a token's access codes: --change-pin, --change-unblock-code, --unblock (the
// unblock code, then a new PIN) and --unblock-by-response (the administrator's response to the token's
// challenge, then a new PIN). Each does what its dialog does, in the dialog's words (report/CodeOperations):
// the main window's refusals on the counters, the tests of what was typed, the same card work, the same
// texts. The codes come from --codes-fd or the terminal (cli/CodeInput), or are typed on the reader's
// keypad. --json: one object with the command, the reader, the result, the message and the counters after.
#pragma once

#include <iosfwd>

class TCommandLine;

// How many of the code commands the command line names.
int CodeCommandsGiven(const TCommandLine& commandLine);

// Runs the one code command named; the program's exit code (cli/CommandLine.h).
int RunCodeCommand(const TCommandLine& commandLine, std::ostream& out, std::ostream& err);
