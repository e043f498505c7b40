#include "cli/CodeInput.h"

#include "card/Wipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

constexpr int kTickMs = 1000;

// What the signal handlers need while a prompt has the terminal's echo off. Set before the handlers are
// installed and left alone until they are gone again.
struct TPromptState {
    int tty = -1;
    termios saved{};        // the terminal's mode before the prompt
    termios noEcho{};       // the prompt's
    int wake[2] = {-1, -1}; // Ctrl+C wakes the reading through this pipe
    const char* prompt = nullptr;
    std::size_t promptLength = 0;
};
TPromptState gPrompt;
std::atomic<bool> gPromptActive{false};

constexpr int kTerminating[] = {SIGTERM, SIGHUP, SIGQUIT};

void OnSignal(int sig);

using TAction = struct sigaction;

void Handle(int sig, void (*handler)(int), TAction* previous)
{
    TAction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a wait for input must see the signal
    sigaction(sig, &action, previous);
}

void OnSignal(int sig)
{
    const int savedErrno = errno;
    if (gPromptActive) {
        tcsetattr(gPrompt.tty, TCSANOW, &gPrompt.saved);
        if (sig == SIGINT) {
            (void)!write(gPrompt.wake[1], "i", 1);
        } else if (sig == SIGTSTP) {
            // Stopped with the echo back on, here and now; once continued (or when the stop was not
            // allowed, in an orphaned process group) the prompt takes the terminal again.
            Handle(SIGTSTP, SIG_DFL, nullptr);
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGTSTP);
            sigset_t before;
            pthread_sigmask(SIG_UNBLOCK, &stop, &before);
            raise(SIGTSTP);
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            Handle(SIGTSTP, OnSignal, nullptr);
            tcsetattr(gPrompt.tty, TCSAFLUSH, &gPrompt.noEcho);
            if (write(gPrompt.tty, "\n", 1) >= 0 && gPrompt.promptLength > 0)
                (void)!write(gPrompt.tty, gPrompt.prompt, gPrompt.promptLength);
        } else {
            // Ended by the signal's own action once this handler returns, the echo back on.
            Handle(sig, SIG_DFL, nullptr);
            raise(sig);
        }
    }
    errno = savedErrno;
}

// The prompt's hold on the terminal: echo off and the handlers in place while it lives.
class TNoEcho {
public:
    TNoEcho(int tty, const std::string& prompt) : FPrompt(prompt)
    {
        gPrompt.tty = tty;
        FOk = tcgetattr(tty, &gPrompt.saved) == 0;
        gPrompt.noEcho = gPrompt.saved;
        gPrompt.noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        gPrompt.noEcho.c_lflag |= ICANON | ISIG; // a line at a time, Ctrl+C and Ctrl+Z as signals
        gPrompt.prompt = FPrompt.c_str();
        gPrompt.promptLength = FPrompt.size();
        if (pipe2(gPrompt.wake, O_CLOEXEC | O_NONBLOCK) != 0)
            gPrompt.wake[0] = gPrompt.wake[1] = -1;
        gPromptActive = true;
        Handle(SIGINT, OnSignal, &FPreviousInt);
        Handle(SIGTSTP, OnSignal, &FPreviousStop);
        for (std::size_t i = 0; i < std::size(kTerminating); ++i)
            Handle(kTerminating[i], OnSignal, &FPreviousEnd[i]);
        // What was typed ahead before the prompt is dropped: it was echoed.
        if (FOk)
            tcsetattr(tty, TCSAFLUSH, &gPrompt.noEcho);
    }
    ~TNoEcho()
    {
        if (FOk)
            tcsetattr(gPrompt.tty, TCSANOW, &gPrompt.saved);
        sigaction(SIGINT, &FPreviousInt, nullptr);
        sigaction(SIGTSTP, &FPreviousStop, nullptr);
        for (std::size_t i = 0; i < std::size(kTerminating); ++i)
            sigaction(kTerminating[i], &FPreviousEnd[i], nullptr);
        gPromptActive = false;
        for (int& fd : gPrompt.wake) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
        gPrompt.prompt = nullptr;
    }
    TNoEcho(const TNoEcho&) = delete;
    TNoEcho& operator=(const TNoEcho&) = delete;

    int Wake() const { return gPrompt.wake[0]; }

private:
    std::string FPrompt;
    bool FOk = false;
    TAction FPreviousInt{}, FPreviousStop{}, FPreviousEnd[std::size(kTerminating)]{};
};

void WriteAll(int fd, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// One line from fd, a byte at a time (nothing read past the line stays in a buffer of ours). wake: a
// descriptor that, readable, means Ctrl+C (-1: none).
TReadEnd ReadLine(int fd, int wake, TSecretLine& line, const std::function<void()>& tick)
{
    bool tooLong = false;
    char c = 0;
    const TWipeOnExit wipeByte(&c, 1);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = poll(fds, wake >= 0 ? 2 : 1, kTickMs);
        if (wake >= 0 && (fds[1].revents & POLLIN))
            return TReadEnd::Interrupted;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return TReadEnd::Failed;
        if (ready == 0) {
            if (tick)
                tick();
            continue;
        }
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return TReadEnd::Failed;
        if (n == 0) // a last line without its LF counts; nothing at all is a missing line
            return tooLong ? TReadEnd::TooLong : line.Text().empty() ? TReadEnd::Missing : TReadEnd::Line;
        if (c == '\n')
            break;
        if (!tooLong && !line.Append(c))
            tooLong = true;
    }
    if (tooLong) {
        line.Wipe();
        return TReadEnd::TooLong;
    }
    return TReadEnd::Line;
}

} // namespace

TSecretLine::TSecretLine() { FText.reserve(kCapacity); }

TSecretLine::~TSecretLine() { Wipe(); }

bool TSecretLine::Append(char c)
{
    if (FText.size() >= kCapacity)
        return false;
    FText.push_back(c);
    return true;
}

void TSecretLine::DropTrailingCr()
{
    if (!FText.empty() && FText.back() == '\r') {
        FText.back() = '\0';
        FText.pop_back();
    }
}

void TSecretLine::Wipe()
{
    WipeBytes(FText.data(), FText.capacity());
    FText.clear();
}

std::unique_ptr<TCodeInput> TCodeInput::FromDescriptor(int fd, std::string& error)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        error = "дескриптор " + std::to_string(fd) + " не открыт";
        return nullptr;
    }
    if ((flags & O_ACCMODE) == O_WRONLY) {
        error = "дескриптор " + std::to_string(fd) + " открыт только для записи";
        return nullptr;
    }
    return std::unique_ptr<TCodeInput>(new TCodeInput(fd, false));
}

std::unique_ptr<TCodeInput> TCodeInput::FromTerminal()
{
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (!isatty(fd)) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<TCodeInput>(new TCodeInput(fd, true));
}

TCodeInput::~TCodeInput()
{
    if (FTerminal)
        close(FFd);
}

TReadEnd TCodeInput::Read(const char* caption, TSecretLine& line, const std::function<void()>& tick)
{
    line.Wipe();
    TReadEnd end = TReadEnd::Line;
    if (!FTerminal && !isatty(FFd)) {
        end = ReadLine(FFd, -1, line, tick);
    } else if (!FTerminal) {
        // A terminal given as the descriptor: no prompt, and no echo either.
        const TNoEcho noEcho(FFd, std::string());
        end = ReadLine(FFd, noEcho.Wake(), line, tick);
    } else {
        const std::string prompt = std::string(caption) + " ";
        {
            // The echo goes off before the prompt shows: what is typed once it shows is never echoed.
            const TNoEcho noEcho(FFd, prompt);
            WriteAll(FFd, prompt);
            end = ReadLine(FFd, noEcho.Wake(), line, tick);
        }
        WriteAll(FFd, "\n"); // the Enter typed was not echoed either
    }
    if (end == TReadEnd::Line)
        line.DropTrailingCr();
    else
        line.Wipe();
    return end;
}

void TCodeInput::Say(const std::string& text)
{
    if (FTerminal)
        WriteAll(FFd, text + "\n");
}

void TCodeInput::SayInPlace(const std::string& text)
{
    if (FTerminal)
        WriteAll(FFd, "\r\x1B[K" + text);
}
