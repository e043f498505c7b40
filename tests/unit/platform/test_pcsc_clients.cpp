#include "platform/PcscClients.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <unistd.h>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <set>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The service's listening socket (100) and its ends of two connections (101, 102); 105 is a socket bound
// to some other file.
const std::set<std::uint64_t> kService = {100, 101, 102};

// A /proc of a few processes: each with its command name and the targets of its descriptors.
class TFakeProc {
public:
    TFakeProc()
    {
        char pattern[] = "/tmp/pcsc-clients-XXXXXX";
        FRoot = ::mkdtemp(pattern);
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
    // A process of `uid` as /proc shows one that is not dumpable: its folder stays the user's, what is in it
    // (its descriptors among them) belongs to root.
    void Hidden(int pid, const std::string& comm, unsigned uid)
    {
        Process(pid, comm, {});
        Own(pid, uid);
        EXPECT_EQ(::chown((FRoot + "/" + std::to_string(pid) + "/fd").c_str(), 0, 0), 0);
    }
    // The process folder and its descriptors given to uid.
    void Own(int pid, unsigned uid)
    {
        for (const std::string& dir : {FRoot + "/" + std::to_string(pid), FRoot + "/" + std::to_string(pid) + "/fd"})
            EXPECT_EQ(::chown(dir.c_str(), uid, uid), 0);
    }
    // What else /proc shows of its name: the program's file (empty: the link cannot be read, as for a
    // program that is not dumpable) and the command line, its arguments separated by '\0'.
    void Program(int pid, const std::string& exe, const std::string& cmdline)
    {
        const std::string dir = FRoot + "/" + std::to_string(pid);
        if (!exe.empty())
            fs::create_symlink(exe, dir + "/exe");
        std::ofstream(dir + "/cmdline", std::ios::binary) << cmdline;
    }
    const std::string& Root() const { return FRoot; }

private:
    void Write(const std::string& name, const std::string& text) { std::ofstream(FRoot + "/" + name) << text; }
    std::string FRoot;
};

} // namespace

// Catches: a program named that is not connected to the PC/SC service (a socket bound to another file,
// a pipe with the same number, the service's own end), this program or another user's named, one program
// named twice, or control characters of a process name carried into the message.
TEST(PcscClients, NamesTheProgramsConnectedToTheService)
{
    TFakeProc proc;
    proc.Process(10, "scdaemon\n", {"/dev/null", "socket:[201]"});
    proc.Process(11, "other\n", {"socket:[205]"}); // peer bound to another file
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

// Catches: a holder named by the kernel's cut command name ("tokarix-pin-too") although its program file
// or its command line gives the whole name, a name a program gave itself replaced by its file's, or a
// short name lengthened.
TEST(PcscClients, ALongNameIsNamedWhole)
{
    const std::string z(1, '\0');
    const struct {
        const char* what;
        std::string comm, exe, cmdline, named;
    } cases[] = {
        {"its program's file", "tokarix-pin-too\n", "/usr/bin/tokarix-pin-tool", "tokarix-pin-tool" + z,
         "tokarix-pin-tool"},
        {"a file replaced while it runs", "tokarix-pin-too\n", "/usr/bin/tokarix-pin-tool (deleted)", "",
         "tokarix-pin-tool"},
        {"not dumpable: the command line", "tokarix-pin-too\n", "", "/usr/bin/tokarix-pin-tool" + z + "--list" + z,
         "tokarix-pin-tool"},
        {"a script an interpreter runs", "token-holder-wi\n", "/usr/bin/python3.11",
         "/usr/bin/python3" + z + "/opt/tools/token-holder-with-a-long-name" + z + "hold" + z,
         "token-holder-with-a-long-name"},
        {"a name the program gave itself", "pool-worker-123\n", "/usr/lib/firefox/firefox",
         "/usr/lib/firefox/firefox" + z, "pool-worker-123"},
        {"a short name stays", "scdaemon\n", "/usr/lib/gnupg/scdaemon-wrapper", "", "scdaemon"},
        {"controls in the whole name", "token\x1b[2Jholder\n", "/tmp/token\x1b[2Jholder-long", "",
         "token?[2Jholder-long"},
    };
    for (const auto& c : cases) {
        TFakeProc proc;
        proc.Process(10, c.comm, {"socket:[201]"});
        proc.Program(10, c.exe, c.cmdline);
        const std::vector<PcscClient> clients =
            FindPcscClients(proc.Root(), kService, {{201, 101}, {101, 201}}, 13, ::getuid());
        ASSERT_EQ(clients.size(), 1u) << c.what;
        EXPECT_EQ(clients[0].name, c.named) << c.what;
    }
}

// Catches: a program that keeps its descriptors closed (not dumpable, as this program and password
// managers make themselves) named as the holder, or not mentioned at all when a connection to the service
// has no visible holder; such a program mentioned while every connection's holder is seen.
TEST(PcscClients, ProgramsThatHideTheirDescriptorsAreOnlyPossibilities)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the fake /proc folders to root and to the user";
    constexpr unsigned kUser = 65534;
    TFakeProc proc;
    proc.Process(10, "scdaemon\n", {"socket:[201]"});
    proc.Own(10, kUser);
    proc.Hidden(20, "keepassxc\n", kUser);
    proc.Hidden(21, "other-daemon\n", 1000); // another user's, hidden or not
    const std::map<std::uint64_t, std::uint64_t> oneSeen = {{201, 101}, {101, 201}};
    const std::map<std::uint64_t, std::uint64_t> oneUnseen = {{201, 101}, {101, 201}, {202, 102}, {102, 202}};
    struct Case {
        const char* what;
        std::map<std::uint64_t, std::uint64_t> peers;
        std::vector<std::tuple<int, std::string, bool>> named;
    };
    const Case cases[] = {
        {"every connection's holder seen", oneSeen, {{10, "scdaemon", false}}},
        {"one connection without a visible holder", oneUnseen, {{10, "scdaemon", false}, {20, "keepassxc", true}}},
    };
    for (const Case& c : cases) {
        std::vector<std::tuple<int, std::string, bool>> named;
        for (const PcscClient& client : FindPcscClients(proc.Root(), kService, c.peers, 13, kUser))
            named.emplace_back(client.pid, client.name, client.unseen);
        EXPECT_EQ(named, c.named) << c.what;
    }
}

// A Unix socket address: a path, or an abstract name (a leading '@').
socklen_t Address(const std::string& name, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    const std::size_t n = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path, name.data(), n);
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (name[0] == '@' ? 0 : 1));
}

// A listening Unix socket bound to `name`; inode: its inode in the socket file system, taken before the
// bind (so that a name can be made to hold it).
int Listen(const std::function<std::string(std::uint64_t)>& name, std::uint64_t& inode)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct stat st {};
    ::fstat(fd, &st);
    inode = st.st_ino;
    sockaddr_un address{};
    const socklen_t length = Address(name(inode), address);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

int Connect(const std::string& name)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    const socklen_t length = Address(name, address);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    return fd;
}

// Catches: the service's sockets taken from the names /proc/net/unix prints, where another user's socket
// whose name holds a newline and a forged line for the service's path passes for the service (and its
// program is then named as the holder). Real sockets, asked of the kernel.
TEST(PcscClients, ServiceSocketsAreKnownByTheirFileNotByAName)
{
    char pattern[] = "/tmp/pcXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string service = folder + "/s";
    std::uint64_t listening = 0, forged = 0;
    const int server = Listen([&](std::uint64_t) { return service; }, listening);
    std::string forgedName;
    const int bait = Listen(
        [&](std::uint64_t inode) {
            forgedName =
                "@x\n0000000000000000: 00000002 00000000 00010000 0001 01 " + std::to_string(inode) + " " + service;
            return forgedName;
        },
        forged);
    const int client = Connect(service);
    const int accepted = ::accept(server, nullptr, nullptr);
    const int lured = Connect(forgedName);

    const TUnixSockets sockets = UnixSockets();
    struct stat st {};
    ::fstat(accepted, &st);
    const std::set<std::uint64_t> found = SocketsOfFile(sockets, service);
    for (const int fd : {server, bait, client, accepted, lured})
        ::close(fd);
    fs::remove_all(folder);
    if (sockets.peers.empty())
        GTEST_SKIP() << "no socket diagnostics here";
    EXPECT_EQ(found, (std::set<std::uint64_t>{listening, st.st_ino}));
    EXPECT_FALSE(found.count(forged)) << "a socket of another name passed for the service";
    EXPECT_TRUE(SocketsOfFile(sockets, folder + "/none").empty());
}

// Catches: a real holder that made itself not dumpable passed over in silence (its /proc folder is given to
// root and its descriptors cannot be read), or named as a seen holder. Real processes of another user
// (65534): one connected to a service socket and then not dumpable, one that asks who holds the service.
TEST(PcscClients, HolderThatIsNotDumpableIsNamedAsAPossibility)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run processes as another user";
    constexpr uid_t kUser = 65534;
    char pattern[] = "/tmp/pcXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const std::string service = folder + "/s";
    std::uint64_t listening = 0;
    const int server = Listen([&](std::uint64_t) { return service; }, listening);
    ASSERT_EQ(::chmod(service.c_str(), 0777), 0);
    auto becomeUser = [] { return ::setgroups(0, nullptr) == 0 && ::setgid(kUser) == 0 && ::setuid(kUser) == 0; };

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (!becomeUser())
            ::_exit(2);
        ::prctl(PR_SET_NAME, "hiddenholder", 0, 0, 0);
        const int fd = Connect(service);
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        [[maybe_unused]] const ssize_t w = ::write(ready[1], "x", 1);
        ::pause();
        ::close(fd);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const int accepted = ::accept(server, nullptr, nullptr);

    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
        if (!becomeUser())
            ::_exit(2);
        const TUnixSockets sockets = UnixSockets();
        std::string text;
        for (const PcscClient& c :
             FindPcscClients("/proc", SocketsOfFile(sockets, service), sockets.peers, ::getpid(), kUser))
            text += std::to_string(c.pid) + " " + c.name + (c.unseen ? " unseen\n" : " seen\n");
        [[maybe_unused]] const ssize_t w = ::write(result[1], text.data(), text.size());
        ::_exit(sockets.peers.empty() ? 3 : 0);
    }
    ::close(result[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = ::read(result[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
    int status = 0;
    ASSERT_EQ(::waitpid(asker, &status, 0), asker);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    for (const int fd : {server, accepted, ready[0], ready[1], result[0]})
        ::close(fd);
    fs::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no socket diagnostics here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(text.find(std::to_string(holder) + " hiddenholder unseen\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(" seen\n"), std::string::npos) << text;
}
