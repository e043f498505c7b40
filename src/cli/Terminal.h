// The terminal mode: the state of every reader's token (--list, --json), the information report
// (--report) and the support archive (--save-archive), with no display, no application object and no Qt.
// The same reading, report and archive as the windows; errors in Russian on stderr; the exit codes of
// cli/CommandLine.h.
#pragma once

#include <iosfwd>
#include <string>

class TCommandLine;

// Whether the command line asks for the terminal mode (any of its options): main decides this before
// any window or application object exists.
bool IsTerminalCommand(const TCommandLine& commandLine);

// Runs the terminal command; returns the program's exit code. out and err are stdout and stderr.
int RunTerminal(const TCommandLine& commandLine, std::ostream& out, std::ostream& err);

// The options and switches in Russian, as --help prints them.
std::string HelpText();

// Text made safe for a terminal: every byte of no well-formed UTF-8 sequence, every control character
// (C0, DEL, C1), which a terminal would act upon, and every character that reorders or breaks the line it
// stands in (the bidirectional controls U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069 and the
// separators U+2028, U+2029) shown as U+FFFD. keepTab: a tab stays a tab.
std::string TerminalSafe(const std::string& text, bool keepTab);
// A JSON string literal (with its quotes) that stays one line and prints safely: the quote, the
// backslash, every control character and every character TerminalSafe replaces escaped as \uXXXX, and a
// byte of no well-formed UTF-8 sequence as \uFFFD.
std::string JsonString(const std::string& text);
