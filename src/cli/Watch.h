// --watch: the readers and their tokens followed as the main window follows them, with the card layer's
// watcher (card/ReaderWatch) and the window's reading of a token (card/ReaderReading), one line per change
// on stdout, written at once: first a state line per reader, then reader-added, reader-removed,
// token-inserted (once read), token-removed, token-changed (read again, something differs), service-down,
// service-up (the readers' state lines again) and busy (another program holds the token, named as the
// window names it). With --json each line is one JSON object: the --list --json object of the reader with
// "event" and "time" (RFC 3339, milliseconds, local offset); without, TAB-separated fields in the words of
// --list after the time and the event. Runs until SIGINT or SIGTERM, or until stdout closes; a service
// that stops is waited for. No Qt.
#pragma once

#include <iosfwd>

class TCommandLine;

// Returns the exit code: 0 when ended by a signal or by stdout closing, kExitNoReader when --reader names
// several readers.
int Watch(const TCommandLine& commandLine, std::ostream& out, std::ostream& err);
