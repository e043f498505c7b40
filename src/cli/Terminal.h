// The terminal mode: the state of every reader's token (--list, --json), the information report
// (--report) and the support archive (--save-archive), with no display, no application object and no Qt.
// The same reading, report and archive as the windows; errors in Russian on stderr; the exit codes of
// cli/CommandLine.h.
#pragma once

#include "card/ReaderReading.h"
#include "report/CardReport.h"
#include <chrono>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

class TCommandLine;
struct TReaderStatus;

// Whether the command line asks for the terminal mode (any of its options): main decides this before
// any window or application object exists.
bool IsTerminalCommand(const TCommandLine& commandLine);

// Runs the terminal command; returns the program's exit code. out and err are stdout and stderr.
int RunTerminal(const TCommandLine& commandLine, std::ostream& out, std::ostream& err);

// The options and switches in Russian, as --help prints them.
std::string HelpText();

// Text made safe for a terminal (TextForPeople of common/Utf8.h): every byte of no well-formed UTF-8
// sequence, every control character (C0, DEL, C1), which a terminal would act upon, and every character
// that reorders or breaks the line it stands in (the bidirectional controls, the separators U+2028 and
// U+2029) shown as U+FFFD. keepTab: a tab stays a tab.
std::string TerminalSafe(const std::string& text, bool keepTab);
// One reader as --list shows it, for --watch: the --json object and the TAB-separated line.
std::string ListJsonObject(const TReaderStatus& status, const std::optional<TReaderCapabilities>& features);
std::string ListTextLine(const TReaderStatus& status);
// The readers --reader names: the one of exactly that name, else every one whose name --json or --list
// prints so.
std::vector<std::string> ReadersNamed(const std::vector<std::string>& readers, const std::string& asked);

// A JSON string literal (with its quotes) that stays one line and prints safely: the quote and the
// backslash escaped, every character TerminalSafe replaces as \uXXXX, a byte of no well-formed UTF-8
// sequence as \uFFFD.
std::string JsonString(const std::string& text);

// ---- what the code commands (cli/CodeCommands) share with the others ----

// The reader a command works on, as --report chooses it (--reader NAME, else the window's "-a" choice),
// once the PC/SC service answers. Empty when there is none: why is on err, code is the exit code.
std::string CommandReader(const TCommandLine& commandLine, std::ostream& err, int& code);
// The --wait limit, or the default.
std::chrono::milliseconds CommandWaitLimit(const TCommandLine& commandLine);
// Empty while pcscd answers; otherwise what the terminal says of it ("служба PC/SC (pcscd) не запущена").
std::string ServiceGoneMessage();
// Why a recognised token's counters could not be read, naming the reader (and, for a token another
// program holds, who holds it).
std::string UnreadTokenMessage(const TReaderStatus& status);
// The same for a token another program kept in its transaction longer than the command waited.
std::string HeldTokenMessage(const std::string& reader, std::chrono::milliseconds waited);
// A reader whose driver did not answer a control call within the limit, named.
std::string SilentReaderMessage(const std::string& reader, std::chrono::milliseconds waited);
// The three counters as --list --json gives them: "pin": {...}, "unblockCode": {...}, "response": {...}.
std::string JsonCounters(const TReaderStatus& status);
// "tokarix-pin-tool: " and the text on err.
void TerminalError(std::ostream& err, const std::string& text);
// Ends a command: what it printed must have reached out, else kExitWriteFailure.
int FinishOutput(std::ostream& out, std::ostream& err, int code);
// A reader's name from PC/SC as a message shows it: «name», made safe for a terminal.
std::string QuotedReader(const std::string& reader);
