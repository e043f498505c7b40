// A trace of every PC/SC call, for the support service: put in front of the PC/SC provider, it passes
// each call through unchanged and writes one line about it.
//
//     <ms since start> T<thread> SCard<Call>(<arguments>) = 0x<result> <name> "<pcsc-lite's text>"; <outputs> [<ms>]
//
// The trace is safe to send. Of a transmitted command it writes the header (CLA INS P1 P2), Lc and Le,
// and the data of a SELECT only: every other command may carry an access code or a response to a
// challenge (VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, the set-PIN, EXTERNAL AUTHENTICATE,
// and whatever a family sends that is not known here), so of those only the number of data bytes is
// written. Of a response it writes the length and SW1 SW2, never the data. Of a reader control code
// (the feature list, a code typed on the reader's keypad) it writes the code and the lengths alone. No command or
// response byte is copied beyond the call that carries it, and nothing is buffered: each line reaches the file when its
// call returns. Calls may come from several threads (the hotplug watcher waits on its own context); lines are written
// whole, each naming its thread in the order threads first called.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "card/Pcsc.h"

namespace pcsc {

class TPcscTrace final : public IPcsc {
public:
    // Creates or empties `path` with mode 0600 and writes the trace there. The path is walked as
    // common/PathWalk.h walks it: the user's own and root's links are followed, another user's link is
    // refused. Refuses anything that is not a regular file, a file of another user and a file with other hard
    // links: nullptr, and `error` says why (Russian, UTF-8, naming the file or the link and its owner).
    static std::unique_ptr<TPcscTrace> Open(const std::string& path, IPcsc& inner, std::string& error);
    // Writes to an open descriptor, which it then owns.
    TPcscTrace(int fd, IPcsc& inner);
    ~TPcscTrace() override;
    TPcscTrace(const TPcscTrace&) = delete;
    TPcscTrace& operator=(const TPcscTrace&) = delete;

    // Becomes pcsc::Provider() until destroyed or uninstalled; the previous provider comes back then.
    void Install();
    // Card objects that took the trace as their provider go on calling it.
    void Uninstall();
    // A comment line ("# " and the text).
    void Note(const std::string& text);

    Result EstablishContext(std::uint32_t scope, Context& context) override;
    Result ReleaseContext(Context context) override;
    Result ListReaders(Context context, char* buffer, std::uint32_t& length) override;
    Result GetStatusChange(Context context, std::uint32_t timeoutMs, ReaderState* states, std::size_t count) override;
    Result Connect(Context context, const std::string& reader, std::uint32_t shareMode,
                   std::uint32_t preferredProtocols, Handle& card, std::uint32_t& activeProtocol) override;
    Result Reconnect(Handle card, std::uint32_t shareMode, std::uint32_t preferredProtocols,
                     std::uint32_t initialization, std::uint32_t& activeProtocol) override;
    Result Disconnect(Handle card, std::uint32_t disposition) override;
    Result BeginTransaction(Handle card) override;
    Result EndTransaction(Handle card, std::uint32_t disposition) override;
    Result Status(Handle card, std::uint8_t* atr, std::uint32_t& atrLen, std::uint32_t& protocol) override;
    Result Transmit(Handle card, std::uint32_t protocol, const std::uint8_t* send, std::uint32_t sendLen,
                    std::uint8_t* recv, std::uint32_t& recvLen) override;
    Result GetAttrib(Handle card, std::uint32_t attrId, std::uint8_t* buffer, std::uint32_t& length) override;
    Result Cancel(Context context) override;
    Result Control(Handle card, std::uint32_t code, const std::uint8_t* send, std::uint32_t sendLen, std::uint8_t* recv,
                   std::uint32_t& recvLen) override;

private:
    using TClock = std::chrono::steady_clock;

    // One line: the call's start, its thread, what it was given, its result and what it gave back.
    void Write(TClock::time_point start, const std::string& call, Result result, const std::string& outputs);
    void WriteRaw(const std::string& text);
    // A call that gives nothing back but its result.
    template <class TCall>
    Result Traced(const std::string& call, TCall&& forward);

    IPcsc& FInner;
    int FFd;
    TClock::time_point FStart;
    std::mutex FMutex; // the file and the thread numbers
    std::map<std::thread::id, int> FThreads;
    bool FInstalled = false;
    IPcsc* FPrevious = nullptr;
};

// What the trace writes of a command: header, Lc, Le, and the data of a SELECT alone.
std::string DescribeCommand(const std::uint8_t* apdu, std::size_t length);
// pcsc-lite's name of a result code ("SCARD_E_NO_SMARTCARD"), or empty when it has none.
std::string ResultName(Result code);

} // namespace pcsc
