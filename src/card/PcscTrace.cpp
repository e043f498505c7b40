/*
 * Wraps another PC/SC provider, forwards each call to it and writes one line per call to a file:
 * start time, thread number, inputs, result, outputs and duration. Open checks the path and the
 * file and builds the object; Install then makes it the program's provider, and Uninstall, which
 * the destructor also runs, puts the former one back. The call methods hand their texts to Write,
 * where one mutex guards the file and the table of thread numbers. Command data is written as a
 * count, except for an interindustry SELECT, and reply data is left out apart from the status
 * word.
 */
#include "card/PcscTrace.h"

#include "common/Hex.h"
#include "common/PathWalk.h"
#include "common/Utf8.h"

#include <PCSC/pcsclite.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace pcsc {

namespace {

struct TNamedCode {
    Result code;
    const char* name;
};

// Names straight from pcsc-lite's macros, so they cannot drift from the values. Where two names share
// a value the first one listed is written.
#define TARVIK_RESULT(name)                                                                                            \
    {                                                                                                                  \
        static_cast<Result>(name), #name                                                                               \
    }
// ResultName searches this from the top. A code left out does no harm: it gets an empty name, and
// DescribeResult then writes the number without one.
constexpr TNamedCode kResultNames[] = {
    TARVIK_RESULT(SCARD_S_SUCCESS),
    TARVIK_RESULT(SCARD_F_INTERNAL_ERROR),
    TARVIK_RESULT(SCARD_E_CANCELLED),
    TARVIK_RESULT(SCARD_E_INVALID_HANDLE),
    TARVIK_RESULT(SCARD_E_INVALID_PARAMETER),
    TARVIK_RESULT(SCARD_E_INVALID_TARGET),
    TARVIK_RESULT(SCARD_E_NO_MEMORY),
    TARVIK_RESULT(SCARD_F_WAITED_TOO_LONG),
    TARVIK_RESULT(SCARD_E_INSUFFICIENT_BUFFER),
    TARVIK_RESULT(SCARD_E_UNKNOWN_READER),
    TARVIK_RESULT(SCARD_E_TIMEOUT),
    TARVIK_RESULT(SCARD_E_SHARING_VIOLATION),
    TARVIK_RESULT(SCARD_E_NO_SMARTCARD),
    TARVIK_RESULT(SCARD_E_UNKNOWN_CARD),
    TARVIK_RESULT(SCARD_E_CANT_DISPOSE),
    TARVIK_RESULT(SCARD_E_PROTO_MISMATCH),
    TARVIK_RESULT(SCARD_E_NOT_READY),
    TARVIK_RESULT(SCARD_E_INVALID_VALUE),
    TARVIK_RESULT(SCARD_E_SYSTEM_CANCELLED),
    TARVIK_RESULT(SCARD_F_COMM_ERROR),
    TARVIK_RESULT(SCARD_F_UNKNOWN_ERROR),
    TARVIK_RESULT(SCARD_E_INVALID_ATR),
    TARVIK_RESULT(SCARD_E_NOT_TRANSACTED),
    TARVIK_RESULT(SCARD_E_READER_UNAVAILABLE),
    TARVIK_RESULT(SCARD_P_SHUTDOWN),
    TARVIK_RESULT(SCARD_E_PCI_TOO_SMALL),
    TARVIK_RESULT(SCARD_E_READER_UNSUPPORTED),
    TARVIK_RESULT(SCARD_E_DUPLICATE_READER),
    TARVIK_RESULT(SCARD_E_CARD_UNSUPPORTED),
    TARVIK_RESULT(SCARD_E_NO_SERVICE),
    TARVIK_RESULT(SCARD_E_SERVICE_STOPPED),
    TARVIK_RESULT(SCARD_E_UNSUPPORTED_FEATURE),
    TARVIK_RESULT(SCARD_E_ICC_INSTALLATION),
    TARVIK_RESULT(SCARD_E_ICC_CREATEORDER),
    TARVIK_RESULT(SCARD_E_DIR_NOT_FOUND),
    TARVIK_RESULT(SCARD_E_FILE_NOT_FOUND),
    TARVIK_RESULT(SCARD_E_NO_DIR),
    TARVIK_RESULT(SCARD_E_NO_FILE),
    TARVIK_RESULT(SCARD_E_NO_ACCESS),
    TARVIK_RESULT(SCARD_E_WRITE_TOO_MANY),
    TARVIK_RESULT(SCARD_E_BAD_SEEK),
    TARVIK_RESULT(SCARD_E_INVALID_CHV),
    TARVIK_RESULT(SCARD_E_UNKNOWN_RES_MNG),
    TARVIK_RESULT(SCARD_E_NO_SUCH_CERTIFICATE),
    TARVIK_RESULT(SCARD_E_CERTIFICATE_UNAVAILABLE),
    TARVIK_RESULT(SCARD_E_NO_READERS_AVAILABLE),
    TARVIK_RESULT(SCARD_E_COMM_DATA_LOST),
    TARVIK_RESULT(SCARD_E_NO_KEY_CONTAINER),
    TARVIK_RESULT(SCARD_E_SERVER_TOO_BUSY),
    TARVIK_RESULT(SCARD_W_UNSUPPORTED_CARD),
    TARVIK_RESULT(SCARD_W_UNRESPONSIVE_CARD),
    TARVIK_RESULT(SCARD_W_UNPOWERED_CARD),
    TARVIK_RESULT(SCARD_W_RESET_CARD),
    TARVIK_RESULT(SCARD_W_REMOVED_CARD),
    TARVIK_RESULT(SCARD_W_SECURITY_VIOLATION),
    TARVIK_RESULT(SCARD_W_WRONG_CHV),
    TARVIK_RESULT(SCARD_W_CHV_BLOCKED),
    TARVIK_RESULT(SCARD_W_EOF),
    TARVIK_RESULT(SCARD_W_CANCELLED_BY_USER),
    TARVIK_RESULT(SCARD_W_CARD_NOT_AUTHENTICATED),
};
#undef TARVIK_RESULT

constexpr std::uint8_t kInsSelect = 0xA4;

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text needed, not what it stored: for a text of 300
    // characters n is 300, while 255 and the terminator are in the buffer, hence the min below.
    // Longer texts, such as reader names and hex dumps, are therefore joined as strings and do not
    // pass through here.
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return n < 0 ? std::string()
                 : std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

std::string Hex(const std::uint8_t* data, std::size_t size)
{
    std::string text;
    text.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (i)
            text += ' ';
        text += kHexDigits[data[i] >> 4];
        text += kHexDigits[data[i] & 0x0F];
    }
    return text;
}

std::string Pointer(std::uintptr_t value) { return Printf("0x%llX", static_cast<unsigned long long>(value)); }

// Reader names come from the service (a USB product string may say anything): quoted, with the quote and
// the backslash escaped, a control byte and a byte of no UTF-8 character as \xNN, a C1 control and a
// character that reorders or breaks the line as \uXXXX. What is left prints as it reads.
std::string Quoted(const std::string& text)
{
    return "\""
           + EscapedText(text,
                         [](TTextPiece piece, char32_t cp, std::size_t length) {
                             return piece == TTextPiece::BadByte || length == 1
                                        ? Printf("\\x%02X", static_cast<unsigned>(cp))
                                        : Printf("\\u%04X", static_cast<unsigned>(cp));
                         })
           + "\"";
}

std::string NameOr(std::uint32_t value, std::initializer_list<std::pair<std::uint32_t, const char*>> names)
{
    // Compares whole values, not bits, so a combination needs an entry of its own. A value without
    // one is written as its number: 5 gives 0x5.
    for (const auto& [v, name] : names)
        if (v == value)
            return name;
    return Printf("0x%X", value);
}

std::string Scope(std::uint32_t v) { return NameOr(v, {{0, "USER"}, {1, "TERMINAL"}, {2, "SYSTEM"}}); }
std::string Share(std::uint32_t v) { return NameOr(v, {{1, "EXCLUSIVE"}, {2, "SHARED"}, {3, "DIRECT"}}); }
std::string Disposition(std::uint32_t v)
{
    return NameOr(v, {{0, "LEAVE_CARD"}, {1, "RESET_CARD"}, {2, "UNPOWER_CARD"}, {3, "EJECT_CARD"}});
}
std::string Protocols(std::uint32_t v)
{
    // Serves both the mask a caller asks for and the one protocol that came out of it. T0|T1 is
    // found as the entry 3; a mask such as 6 is written as 0x6.
    return NameOr(v, {{0, "none"}, {1, "T0"}, {2, "T1"}, {3, "T0|T1"}, {4, "RAW"}});
}
std::string Attribute(std::uint32_t v)
{
    const std::string name = NameOr(v, {{kAttrCurrentIfsc, "CURRENT_IFSC"},
                                        {kAttrMaxIfsd, "MAX_IFSD"},
                                        {kAttrVendorIfdVersion, "VENDOR_IFD_VERSION"}});
    // A leading 0 means NameOr found no name and already wrote the number, so it is not added
    // twice. This works as long as no name in the list starts with the digit 0.
    return name[0] == '0' ? name : name + Printf(" (0x%08X)", v);
}

// Writes the whole value and then the names of its known bits: 0x22 gives "0x00000022
// CHANGED|PRESENT", and 0 gives the number alone. pcsc-lite keeps an event counter in the upper 16
// bits of an event state; it has no name here but stays visible in the number.
std::string States(std::uint32_t v)
{
    static constexpr std::pair<std::uint32_t, const char*> kBits[] = {
        {0x0001, "IGNORE"}, {0x0002, "CHANGED"}, {0x0004, "UNKNOWN"},   {0x0008, "UNAVAILABLE"},
        {0x0010, "EMPTY"},  {0x0020, "PRESENT"}, {0x0040, "ATRMATCH"},  {0x0080, "EXCLUSIVE"},
        {0x0100, "INUSE"},  {0x0200, "MUTE"},    {0x0400, "UNPOWERED"},
    };
    std::string names;
    for (const auto& [bit, name] : kBits)
        if (v & bit)
            names += (names.empty() ? "" : "|") + std::string(name);
    return Printf("0x%08X", v) + (names.empty() ? std::string() : " " + names);
}

std::string ControlName(std::uint32_t v)
{
    return v == kIoctlGetFeatureRequest ? Printf("0x%08X GET_FEATURE_REQUEST", v) : Printf("0x%08X", v);
}

std::string Timeout(std::uint32_t ms) { return ms == kInfiniteTimeout ? "INFINITE" : Printf("%u ms", ms); }

// The result as a support engineer looks it up: the code, pcsc-lite's name and its text.
std::string DescribeResult(Result r)
{
    std::string text = Printf("0x%08X", r);
    if (const std::string name = ResultName(r); !name.empty())
        text += ' ' + name;
    if (const std::string library = LibraryErrorText(r); !library.empty())
        text += ' ' + Quoted(library);
    return text;
}

// One write may take part of the data: if 60 of 100 bytes went out, the loop goes on at byte 60
// with 40 left. An interrupted write has stored nothing and is repeated as it was. Any other
// failure ends the attempt without a report, so a line may be cut short.
void WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a full disk must not disturb the card work
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

} // namespace

std::string ResultName(Result code)
{
    for (const TNamedCode& entry : kResultNames)
        if (entry.code == code)
            return entry.name;
    return {};
}

// Tells the forms of a short command apart by length: a header of 4 bytes, a header with Le, or a
// header with Lc, data and perhaps Le. The 8 bytes 00 A4 04 00 02 3F 00 00 have lc = 2 and rest =
// 3, so they are written as the header, Lc=02, the data 3F 00 and Le=00. With a different
// instruction byte the data becomes "[2 data bytes not written]".
std::string DescribeCommand(const std::uint8_t* apdu, std::size_t length)
{
    if (length < 4)
        return Printf("%zu bytes, no header", length);
    std::string text = Hex(apdu, 4);
    if (length == 4)
        return text;
    if (length == 5)
        return text + Printf(" Le=%02X", apdu[4]);
    const std::size_t lc = apdu[4];
    const std::size_t rest = length - 5;
    if (lc == 0 || lc > rest) // not a short command with data: nothing of it is told apart as data
        return text + Printf(" P3=%02X, %zu bytes in all, %zu bytes not written", apdu[4], length, rest);
    text += Printf(" Lc=%02X", apdu[4]);
    // Only an interindustry SELECT is known to carry nothing but a file identifier or an application
    // name; any other command may carry a code or a response to a challenge.
    if (apdu[1] == kInsSelect && (apdu[0] & 0x80) == 0)
        text += " data " + Hex(apdu + 5, lc);
    else
        text += Printf(" [%zu data bytes not written]", lc);
    // lc is at most rest here, so the subtraction below cannot wrap. Exactly one byte after the
    // data is Le; more than one has no place in a short command and is just counted.
    if (rest == lc + 1)
        text += Printf(" Le=%02X", apdu[length - 1]);
    else if (rest > lc + 1)
        text += Printf(" and %zu more bytes, not written", rest - lc);
    return text;
}

// ---- The file ------------------------------------------------------------------------------------

std::unique_ptr<TPcscTrace> TPcscTrace::Open(const std::string& path, IPcsc& inner, std::string& error)
{
    // Each refusal below sets error and returns nullptr; success clears error.
    const std::string quoted = "«" + PathForMessage(path) + "»";
    TWalkedPath walked;
    TWalkFailure failure;
    // On success walked holds the open folder and the last name in it, which openat below uses, so
    // the path is not resolved a second time.
    if (!WalkPath(path, walked, failure)) {
        if (failure.kind == TWalkFailure::TKind::System)
            error = "Не удалось открыть файл трассировки " + quoted + ": " + std::strerror(failure.err);
        else
            error = "Файл трассировки " + quoted + " не открыт: " + WalkFailureText(failure) + ". Укажите другой файл.";
        return nullptr;
    }
    // In the folder the walk opened. Not O_TRUNC here: a file that is refused below must be left as it
    // was. O_NOFOLLOW: the walk found no link there, and one put there since is not followed. O_NONBLOCK
    // keeps a FIFO without a reader from hanging the start.
    const int fd = ::openat(walked.folder.Get(), walked.name.c_str(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        // Saved at once, since building the message may change errno.
        const int e = errno;
        // ELOOP is O_NOFOLLOW meeting a link. EISDIR is a folder opened for writing, and ENXIO is
        // what O_NONBLOCK gives for a FIFO that has no reader.
        if (e == ELOOP)
            error = "Файл трассировки " + quoted + " является символической ссылкой. Укажите обычный файл.";
        else if (e == EISDIR || e == ENXIO)
            error = "Файл трассировки " + quoted + " не является обычным файлом. Укажите обычный файл.";
        else
            error = "Не удалось открыть файл трассировки " + quoted + ": " + std::strerror(e);
        return nullptr;
    }
    // The checks look at the open descriptor, not at the path, so the file examined is the one
    // written later even if the name is changed meanwhile. Order matters: type, owner and link
    // count come first, and emptying comes last, so a file refused by those checks keeps its
    // content. The mode given to openat applies to a newly created file, hence the fchmod for one
    // that existed.
    struct stat st {};
    std::string refusal;
    if (::fstat(fd, &st) != 0)
        refusal = "Не удалось открыть файл трассировки " + quoted + ": " + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = "Файл трассировки " + quoted + " не является обычным файлом. Укажите обычный файл.";
    else if (st.st_uid != ::geteuid())
        refusal = "Файл трассировки " + quoted + " принадлежит другому пользователю: " + UserText(st.st_uid)
                  + ". Укажите свой файл.";
    else if (st.st_nlink > 1) // emptying it would empty the other name's file too
        refusal = "У файла трассировки " + quoted
                  + " есть другие жёсткие ссылки: запись в него изменила бы и другой файл. Укажите другой файл.";
    else if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0)
        refusal = "Не удалось подготовить файл трассировки " + quoted + ": " + std::strerror(errno);
    if (!refusal.empty()) {
        ::close(fd);
        error = refusal;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    error.clear();
    // The descriptor now belongs to the object, whose destructor closes it. inner is kept by
    // reference and must outlive the trace.
    return std::make_unique<TPcscTrace>(fd, inner);
}

TPcscTrace::TPcscTrace(int fd, IPcsc& inner) : FInner(inner), FFd(fd), FStart(TClock::now()) {}

TPcscTrace::~TPcscTrace()
{
    // Comes before the close so that new calls go to the former provider. It swaps a pointer and
    // waits for nobody: calls already running through this object must have ended before it is
    // destroyed.
    Uninstall();
    if (FFd >= 0)
        ::close(FFd);
}

void TPcscTrace::Install()
{
    // A second Install would get this object back as the previous provider, and Uninstall would
    // then restore the trace itself.
    if (FInstalled)
        return;
    // May be nullptr, which stands for the pcsc-lite default, and handing that back in Uninstall
    // restores the default. Calls are forwarded to FInner, not to this.
    FPrevious = SetProvider(this);
    FInstalled = true;
}

void TPcscTrace::Uninstall()
{
    // Makes the destructor harmless after an explicit Uninstall. The restore below does not look
    // at who is installed now, so a provider set after this one has to be removed first.
    if (!FInstalled)
        return;
    SetProvider(FPrevious);
    FInstalled = false;
}

// The leading # tells a note from a call line, which begins with a time.
void TPcscTrace::Note(const std::string& text) { WriteRaw("# " + TextForPeople(text) + "\n"); }

void TPcscTrace::WriteRaw(const std::string& text)
{
    std::lock_guard lock(FMutex);
    WriteAll(FFd, text.data(), text.size());
}

void TPcscTrace::Write(TClock::time_point start, const std::string& call, Result result, const std::string& outputs)
{
    // Read first, so that neither describing the result nor waiting for the mutex counts as time
    // of the call.
    const auto end = TClock::now();
    // The time at which the call began, counted from the creation of the trace. Lines are written
    // as calls end, so these times can run backwards: a wait from 10 ms to 500 ms stands below a
    // call made at 400 ms.
    const double at = std::chrono::duration<double, std::milli>(start - FStart).count();
    const double took = std::chrono::duration<double, std::milli>(end - start).count();
    std::string tail = " = " + DescribeResult(result);
    if (!outputs.empty())
        tail += "; " + outputs;
    tail += Printf(" [%.3f ms]\n", took);

    std::lock_guard lock(FMutex);
    // The size is taken before the insertion, so the first thread gets 0 + 1 = 1 and the next 2; a
    // known thread keeps its number because emplace leaves its entry alone. This needs the lock
    // above. The system may reuse the id of a thread that has ended, and the new thread then
    // shares its number.
    const auto [it, added] = FThreads.emplace(std::this_thread::get_id(), static_cast<int>(FThreads.size()) + 1);
    const std::string line = Printf("%12.3f T%d ", at, it->second) + call + tail;
    WriteAll(FFd, line.data(), line.size());
}

// ---- The calls -------------------------------------------------------------------------------------

template <class TCall>
Result TPcscTrace::Traced(const std::string& call, TCall&& forward)
{
    // For calls whose result is their sole output. The text in call is complete before the clock
    // starts. The mutex is not held while forward runs, here or in the other methods; otherwise a
    // GetStatusChange waiting without limit would block every other traced call, including the
    // Cancel meant to wake it.
    const auto start = TClock::now();
    const Result r = forward();
    Write(start, call, r, {});
    return r;
}

Result TPcscTrace::EstablishContext(std::uint32_t scope, Context& context)
{
    const auto start = TClock::now();
    const Result r = FInner.EstablishContext(scope, context);
    Write(start, "SCardEstablishContext(scope=" + Scope(scope) + ")", r,
          r == kSuccess ? "context=" + Pointer(context) : std::string());
    return r;
}

Result TPcscTrace::ReleaseContext(Context context)
{
    return Traced("SCardReleaseContext(context=" + Pointer(context) + ")",
                  [&] { return FInner.ReleaseContext(context); });
}

Result TPcscTrace::ListReaders(Context context, char* buffer, std::uint32_t& length)
{
    // Built before the call, which replaces length by the size used or needed. For a size query
    // length is not read, as it may be unset.
    const std::string call = "SCardListReaders(context=" + Pointer(context) + ", "
                             + (buffer ? Printf("buffer=%u", length) : std::string("size only")) + ")";
    const auto start = TClock::now();
    const Result r = FInner.ListReaders(context, buffer, length);
    std::string outputs = Printf("length=%u", length);
    if (r == kSuccess && buffer) {
        std::string names;
        // Walks the multi-string list: in "A\0B\0\0" the names start at 0 and 2, and the zero at 4
        // ends the loop. strnlen keeps a name without a terminator inside length.
        for (std::size_t i = 0; i < length && buffer[i] != '\0';) {
            const std::string name(buffer + i, strnlen(buffer + i, length - i));
            names += (names.empty() ? "" : ", ") + Quoted(name);
            i += name.size() + 1;
        }
        outputs += ", readers " + (names.empty() ? std::string("none") : names);
    }
    Write(start, call, r, outputs);
    return r;
}

Result TPcscTrace::GetStatusChange(Context context, std::uint32_t timeoutMs, ReaderState* states, std::size_t count)
{
    // Shows the states as they were passed in. The line itself is written when the wait is over,
    // so a wait still going on has left nothing in the file.
    std::string call = "SCardGetStatusChange(context=" + Pointer(context) + ", timeout=" + Timeout(timeoutMs);
    for (std::size_t i = 0; i < count; ++i)
        call += ", " + Quoted(states[i].reader) + " current=" + States(states[i].currentState);
    call += ")";
    const auto start = TClock::now();
    const Result r = FInner.GetStatusChange(context, timeoutMs, states, count);
    std::string outputs;
    if (r == kSuccess) {
        for (std::size_t i = 0; i < count; ++i) {
            outputs += (i ? ", " : "") + Quoted(states[i].reader) + " event=" + States(states[i].eventState);
            // atrLen is the number the provider reported and may exceed the 36-byte array, so it
            // is held to the array's size before the bytes are read.
            const std::size_t atrLen = std::min<std::size_t>(states[i].atrLen, sizeof states[i].atr);
            if (atrLen > 0)
                outputs += " ATR " + Hex(states[i].atr, atrLen);
        }
    }
    Write(start, call, r, outputs);
    return r;
}

Result TPcscTrace::Connect(Context context, const std::string& reader, std::uint32_t shareMode,
                           std::uint32_t preferredProtocols, Handle& card, std::uint32_t& activeProtocol)
{
    const auto start = TClock::now();
    const Result r = FInner.Connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    Write(start,
          "SCardConnect(context=" + Pointer(context) + ", reader=" + Quoted(reader) + ", share=" + Share(shareMode)
              + ", protocols=" + Protocols(preferredProtocols) + ")",
          r, r == kSuccess ? "card=" + Pointer(card) + ", protocol=" + Protocols(activeProtocol) : std::string());
    return r;
}

Result TPcscTrace::Reconnect(Handle card, std::uint32_t shareMode, std::uint32_t preferredProtocols,
                             std::uint32_t initialization, std::uint32_t& activeProtocol)
{
    const auto start = TClock::now();
    const Result r = FInner.Reconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
    // The inputs came by value, so they can still be described after the call. The initialization
    // has the same values as a disposition: leave, reset or unpower the card.
    Write(start,
          "SCardReconnect(card=" + Pointer(card) + ", share=" + Share(shareMode) + ", protocols="
              + Protocols(preferredProtocols) + ", initialization=" + Disposition(initialization) + ")",
          r, r == kSuccess ? "protocol=" + Protocols(activeProtocol) : std::string());
    return r;
}

Result TPcscTrace::Disconnect(Handle card, std::uint32_t disposition)
{
    return Traced("SCardDisconnect(card=" + Pointer(card) + ", disposition=" + Disposition(disposition) + ")",
                  [&] { return FInner.Disconnect(card, disposition); });
}

Result TPcscTrace::BeginTransaction(Handle card)
{
    return Traced("SCardBeginTransaction(card=" + Pointer(card) + ")", [&] { return FInner.BeginTransaction(card); });
}

Result TPcscTrace::EndTransaction(Handle card, std::uint32_t disposition)
{
    return Traced("SCardEndTransaction(card=" + Pointer(card) + ", disposition=" + Disposition(disposition) + ")",
                  [&] { return FInner.EndTransaction(card, disposition); });
}

Result TPcscTrace::Status(Handle card, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol)
{
    const std::string call = "SCardStatus(card=" + Pointer(card) + Printf(", atr buffer=%u)", atrLen);
    // The call overwrites atrLen, so the buffer's size is kept here. The dump below takes the
    // smaller of the two and does not read past the buffer even if a longer ATR is reported.
    const std::uint32_t limit = atrLen;
    const auto start = TClock::now();
    const Result r = FInner.Status(card, atr, atrLen, protocol);
    std::string outputs;
    if (r == kSuccess)
        outputs =
            "ATR " + (atr ? Hex(atr, std::min(atrLen, limit)) : std::string("-")) + ", protocol=" + Protocols(protocol);
    Write(start, call, r, outputs);
    return r;
}

Result TPcscTrace::Transmit(Handle card, std::uint32_t protocol, const std::uint8_t* send, std::uint32_t sendLen,
                            std::uint8_t* recv, std::uint32_t& recvLen)
{
    // Described before the call: the command buffer is the caller's, and it wipes codes as soon as the
    // call returns.
    const std::string call = "SCardTransmit(card=" + Pointer(card) + ", protocol=" + Protocols(protocol) + ", "
                             + (send ? DescribeCommand(send, sendLen) : std::string("no command"))
                             + Printf(", receive limit=%u)", recvLen);
    const std::uint32_t limit = recvLen;
    const auto start = TClock::now();
    const Result r = FInner.Transmit(card, protocol, send, sendLen, recv, recvLen);
    std::string outputs;
    if (r == kSuccess) {
        // The status word is the last two bytes: with 6 received it is bytes 4 and 5, and the 4
        // data bytes before it appear in the count alone. A count below 2 or above the caller's
        // limit gives no status word, since the read would leave the buffer.
        outputs = Printf("received %u", recvLen);
        if (recv && recvLen >= 2 && recvLen <= limit)
            outputs += ", SW " + Hex(recv + recvLen - 2, 2);
    }
    Write(start, call, r, outputs);
    return r;
}

Result TPcscTrace::GetAttrib(Handle card, std::uint32_t attrId, std::uint8_t* buffer, std::uint32_t& length)
{
    const std::string call = "SCardGetAttrib(card=" + Pointer(card) + ", attribute=" + Attribute(attrId)
                             + (buffer ? Printf(", buffer=%u)", length) : std::string(", size only)"));
    const std::uint32_t limit = length;
    const auto start = TClock::now();
    const Result r = FInner.GetAttrib(card, attrId, buffer, length);
    std::string outputs;
    if (r == kSuccess) {
        outputs = Printf("length=%u", length);
        // Attribute values are written in full, unlike card replies, up to the size the buffer had
        // before the call. A size query has no buffer and shows just the length.
        if (buffer && length > 0)
            outputs += ", value " + Hex(buffer, std::min(length, limit));
    }
    Write(start, call, r, outputs);
    return r;
}

Result TPcscTrace::Cancel(Context context)
{
    return Traced("SCardCancel(context=" + Pointer(context) + ")", [&] { return FInner.Cancel(context); });
}

Result TPcscTrace::Control(Handle card, std::uint32_t code, const std::uint8_t* send, std::uint32_t sendLen,
                           std::uint8_t* recv, std::uint32_t& recvLen)
{
    // What goes to the reader may be a command template for its keypad, and what comes back may be a
    // card's answer: only the lengths are written, and a bare two-byte answer as the status word it is.
    const std::string call = "SCardControl(card=" + Pointer(card) + ", code=" + ControlName(code)
                             + Printf(", %u bytes sent, receive limit=%u)", sendLen, recvLen);
    const std::uint32_t limit = recvLen;
    const auto start = TClock::now();
    const Result r = FInner.Control(card, code, send, sendLen, recv, recvLen);
    std::string outputs;
    if (r == kSuccess) {
        outputs = Printf("returned %u", recvLen);
        // Two bytes exactly, not at least two as in Transmit: a longer answer need not end in a
        // status word, so one of 12 bytes is written as "returned 12".
        if (recv && recvLen == 2 && recvLen <= limit)
            outputs += ", SW " + Hex(recv, 2);
    }
    Write(start, call, r, outputs);
    return r;
}

} // namespace pcsc
