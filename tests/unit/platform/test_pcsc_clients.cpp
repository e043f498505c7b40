#include "platform/PcscClients.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

namespace {

const std::string kService = "/run/pcscd/pcscd.comm";

// A /proc of a few processes: each with its command name and the targets of its descriptors.
class TFakeProc {
public:
    TFakeProc()
    {
        char pattern[] = "/tmp/pcsc-clients-XXXXXX";
        FRoot = ::mkdtemp(pattern);
        fs::create_directories(FRoot + "/net");
        // The service's listening socket (100) and its ends of two connections (101, 102); a socket bound
        // to a name that only starts like the service's (105); a client's unnamed end (201).
        Write("net/unix", "Num       RefCount Protocol Flags    Type St Inode Path\n"
                          "0000000000000000: 00000002 00000000 00010000 0001 01 100 "
                              + kService
                              + "\n"
                                "0000000000000000: 00000003 00000000 00000000 0001 03 101 "
                              + kService
                              + "\n"
                                "0000000000000000: 00000003 00000000 00000000 0001 03 102 "
                              + kService
                              + "\n"
                                "0000000000000000: 00000003 00000000 00000000 0001 03 105 "
                              + kService
                              + ".old\n"
                                "0000000000000000: 00000003 00000000 00000000 0001 03 201\n");
    }
    ~TFakeProc() { fs::remove_all(FRoot); }

    void Process(int pid, const std::string& comm, const std::vector<std::string>& fds)
    {
        const std::string dir = std::to_string(pid);
        fs::create_directories(FRoot + "/" + dir + "/fd");
        Write(dir + "/comm", comm);
        for (std::size_t i = 0; i < fds.size(); ++i)
            fs::create_symlink(fds[i], FRoot + "/" + dir + "/fd/" + std::to_string(i + 3));
    }
    const std::string& Root() const { return FRoot; }

private:
    void Write(const std::string& name, const std::string& text) { std::ofstream(FRoot + "/" + name) << text; }
    std::string FRoot;
};

} // namespace

// Catches: a program named that is not connected to the PC/SC service (a socket bound to a similar name,
// a pipe with the same number, the service's own end), this program or another user's named, one program
// named twice, or control characters of a process name carried into the message.
TEST(PcscClients, NamesTheProgramsConnectedToTheService)
{
    TFakeProc proc;
    proc.Process(10, "scdaemon\n", {"/dev/null", "socket:[201]"});
    proc.Process(11, "other\n", {"socket:[205]"}); // peer bound to ".old"
    proc.Process(12, "piped\n", {"pipe:[202]"});   // not a socket
    proc.Process(13, "self\n", {"socket:[202]"});  // this program
    proc.Process(14,
                 "fire\x01"
                 "fox\n",
                 {"socket:[202]", "socket:[203]"});                // two connections
    proc.Process(15, "pcscd\n", {"socket:[100]", "socket:[101]"}); // the service's own ends
    const std::map<std::uint64_t, std::uint64_t> peers = {{201, 101}, {101, 201}, {202, 102}, {102, 202},
                                                          {203, 100}, {205, 105}, {105, 205}};

    struct Case {
        unsigned uid;
        std::vector<std::pair<int, std::string>> named;
    };
    const Case cases[] = {
        {::getuid(), {{10, "scdaemon"}, {14, "fire?fox"}}},
        {::getuid() + 1, {}}, // every process there belongs to another user
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, std::string>> named;
        for (const PcscClient& client : FindPcscClients(proc.Root(), kService, peers, 13, c.uid))
            named.emplace_back(client.pid, client.name);
        EXPECT_EQ(named, c.named) << "uid " << c.uid;
    }
    EXPECT_TRUE(FindPcscClients(proc.Root(), kService, {}, 13, ::getuid()).empty()); // no peers known
}
