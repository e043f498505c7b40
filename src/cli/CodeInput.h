// Where the terminal's code commands take the codes from, never the command line or the environment
// (a code there shows in the process list and in the shell's history): a file descriptor given with
// --codes-fd (one code a line, no prompt), or the controlling terminal (a prompt per code, typed without
// echo). The terminal's mode is restored on every way out of a prompt: the line ended, end of input,
// Ctrl+C, SIGTERM, SIGHUP, SIGQUIT; Ctrl+Z gives the terminal back while stopped and takes it again,
// with the prompt shown anew, on continuing. No Qt.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// One line as read, in a buffer reserved once (appending never moves it) and wiped when it goes.
class TSecretLine {
public:
    static constexpr std::size_t kCapacity = 256;

    TSecretLine();
    ~TSecretLine();
    TSecretLine(const TSecretLine&) = delete;
    TSecretLine& operator=(const TSecretLine&) = delete;

    const std::string& Text() const { return FText; }
    bool Append(char c); // false when full
    void DropTrailingCr();
    void Wipe();

private:
    std::string FText;
};

enum class TReadEnd {
    Line,        // a line (its LF, and a CR before it, dropped)
    Missing,     // the input ended first
    Interrupted, // Ctrl+C at the prompt
    TooLong,     // longer than TSecretLine::kCapacity (read to its end and dropped)
    Failed,      // the descriptor could not be read
};

class TCodeInput {
public:
    // --codes-fd: nullptr with why in `error` when fd is no descriptor open for reading.
    static std::unique_ptr<TCodeInput> FromDescriptor(int fd, std::string& error);
    // The controlling terminal (also when stdin and stdout are redirected); nullptr when the process has none.
    static std::unique_ptr<TCodeInput> FromTerminal();
    ~TCodeInput();
    TCodeInput(const TCodeInput&) = delete;
    TCodeInput& operator=(const TCodeInput&) = delete;

    bool OnTerminal() const { return FTerminal; }
    // Reads one code into line (wiped first). caption: the field's, shown as the prompt on the terminal.
    // tick, when given, is called about once a second while nothing has come (a transaction's keep-alive).
    TReadEnd Read(const char* caption, TSecretLine& line, const std::function<void()>& tick = nullptr);
    // A text for the holder on the terminal, a line of its own (nothing without a terminal).
    void Say(const std::string& text);
    // The line being rewritten in place on the terminal (a countdown); empty clears it.
    void SayInPlace(const std::string& text);

private:
    TCodeInput(int fd, bool terminal) : FFd(fd), FTerminal(terminal) {}

    int FFd;
    bool FTerminal;
};
