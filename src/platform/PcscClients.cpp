#include "platform/PcscClients.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

namespace {

constexpr std::size_t kMaxSocketTable = 16 * 1024 * 1024;
constexpr int kMaxDiagReplies = 10000; // datagrams of one dump; a machine has far fewer sockets

// A closed descriptor on every way out.
struct TFd {
    int fd;
    explicit TFd(int f) : fd(f) {}
    ~TFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and by then the number may belong to another file.
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

// The same for a directory stream; dir is null when opendir failed, so it is tested before
// readdir.
struct TDir {
    DIR* dir;
    explicit TDir(const std::string& path) : dir(::opendir(path.c_str())) {}
    ~TDir()
    {
        if (dir)
            ::closedir(dir);
    }
    TDir(const TDir&) = delete;
    TDir& operator=(const TDir&) = delete;
};

// /proc's files report no size: read to the end, up to maxSize bytes (nullopt when longer or unreadable).
std::optional<std::string> ReadProcFile(const std::string& path, std::size_t maxSize)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; fstat then refuses both.
    TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.fd < 0)
        return std::nullopt;
    struct stat st {};
    // Asked of the open descriptor, not the path, so the file checked is the one read.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string data;
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return data;
        // Checked before appending, so a file that is too long gives nullopt and not a cut text:
        // with maxSize 256, 256 bytes pass and 257 do not.
        if (data.size() + static_cast<std::size_t>(n) > maxSize)
            return std::nullopt;
        data.append(chunk, static_cast<std::size_t>(n));
    }
}

bool AllDigits(const char* s)
{
    if (*s == '\0')
        return false;
    for (; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// "socket:[12345]" -> 12345; 0 for anything else.
std::uint64_t SocketInode(const std::string& link)
{
    constexpr const char* kPrefix = "socket:[";
    const std::size_t n = std::strlen(kPrefix);
    // The prefix has 8 characters, so "socket:[]" with 9 is refused here and "socket:[5]" with 10
    // is the shortest accepted.
    if (link.size() <= n + 1 || link.compare(0, n, kPrefix) != 0 || link.back() != ']')
        return 0;
    const std::string digits = link.substr(n, link.size() - n - 1);
    if (!AllDigits(digits.c_str()))
        return 0;
    return std::strtoull(digits.c_str(), nullptr, 10);
}

// A process's command name as shown to the user: one line, no control characters.
std::string ShownName(std::string comm)
{
    // The line end goes first, or the loop below would show it as a '?'.
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0'))
        comm.pop_back();
    for (char& c : comm)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return comm.empty() ? std::string("?") : comm;
}

// The last part of a path.
std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel keeps the first 15 bytes of a command name.
constexpr std::size_t kCommandNameMax = 15;

// What /proc shows of a process's name: its command name, or the last part of the program in its command
// line when that cannot be read. A command name the kernel may have cut is taken whole from the program's
// file, or from its command line (the program, or the script an interpreter runs), when one of them
// begins with it; a name a program gave itself stays as it is.
std::string NameOf(const std::string& dir)
{
    std::string comm = ReadProcFile(dir + "/comm", 256).value_or(std::string());
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    // Readable also for a program that keeps the rest of its /proc folder closed.
    const std::string cmdline = ReadProcFile(dir + "/cmdline", 64 * 1024).value_or(std::string());
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (comm.empty())
        return ShownName(BaseName(program));
    if (comm.size() == kCommandNameMax) {
        std::vector<std::string> whole;
        char link[4096];
        if (const ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link - 1); n > 0) {
            std::string file(link, static_cast<std::size_t>(n));
            if (constexpr std::string_view kDeleted = " (deleted)"; file.ends_with(kDeleted))
                file.erase(file.size() - kDeleted.size()); // replaced by an update while it runs
            whole.push_back(BaseName(file));
        }
        whole.push_back(BaseName(program));
        if (program.size() < cmdline.size()) {
            const std::string rest = cmdline.substr(program.size() + 1);
            whole.push_back(BaseName(rest.substr(0, rest.find('\0'))));
        }
        for (const std::string& name : whole)
            if (name.size() > comm.size() && name.starts_with(comm))
                return ShownName(name);
    }
    return ShownName(comm);
}

} // namespace

std::string PcscSocketPath()
{
    const char* env = std::getenv("PCSCLITE_CSOCK_NAME");
    // A variable set to an empty text counts as unset.
    return env && *env ? std::string(env) : std::string("/run/pcscd/pcscd.comm");
}

TUnixSockets UnixSockets()
{
    TUnixSockets sockets;
    auto& peers = sockets.peers;
    TFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (sock.fd < 0)
        return sockets;
    // A kernel that never answers must not hang the message that asked.
    timeval timeout{1, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    // All states, so that listening sockets are reported along with connected ones.
    query.request.udiag_states = ~0u;
    query.request.udiag_show = UDIAG_SHOW_PEER | UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return sockets;

    alignas(nlmsghdr) char buffer[32 * 1024];
    // The receive timeout starts anew with each datagram, so the count is what bounds a dump that
    // keeps coming.
    for (int replies = 0; replies < kMaxDiagReplies; ++replies) {
        const ssize_t got = ::recv(sock.fd, buffer, sizeof buffer, 0);
        // A timeout or error ends the dump, and the entries gathered so far are kept.
        if (got <= 0)
            return sockets;
        auto left = static_cast<unsigned>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                return sockets;
            // A message shorter than its fixed part would make attrLeft below wrong, so it is
            // passed over.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
                continue;
            const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
            auto attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
            for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(msg) + 1); RTA_OK(a, attrLeft);
                 a = RTA_NEXT(a, attrLeft)) {
                if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
                    std::uint32_t peer = 0;
                    std::memcpy(&peer, RTA_DATA(a), sizeof peer);
                    peers[msg->udiag_ino] = peer;
                } else if (a->rta_type == UNIX_DIAG_VFS && RTA_PAYLOAD(a) >= sizeof(unix_diag_vfs)) {
                    unix_diag_vfs file{};
                    std::memcpy(&file, RTA_DATA(a), sizeof file);
                    sockets.files[msg->udiag_ino] = {file.udiag_vfs_dev, file.udiag_vfs_ino};
                }
            }
        }
    }
    return sockets;
}

std::set<std::uint64_t> SocketsOfFile(const TUnixSockets& sockets, const std::string& path)
{
    std::set<std::uint64_t> bound;
    struct stat st {};
    // stat follows symbolic links, so a path that leads to the socket through a link still matches
    // by device and inode.
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return bound;
    // The kernel reports the device in its own encoding (major << 20 | minor), not stat's.
    for (const auto& [inode, named] : sockets.files) {
        // For major 8 and minor 1 the kernel reports 8388609, which splits into high 8 and low 1.
        const auto high = static_cast<unsigned>(named.first >> 20), low = static_cast<unsigned>(named.first & 0xFFFFF);
        if (named.second == st.st_ino && high == major(st.st_dev) && low == minor(st.st_dev))
            bound.insert(inode);
    }
    return bound;
}

std::vector<PcscClient> FindPcscClients(const std::string& procRoot, const std::set<std::uint64_t>& service,
                                        const std::map<std::uint64_t, std::uint64_t>& peers, int selfPid, unsigned uid)
{
    std::vector<PcscClient> clients;
    std::set<std::uint64_t> ends; // the programs' ends of their connections to the service
    // With peers 7 -> 9 and 9 -> 7 and service {9}, only 7 is taken. The second test leaves out
    // connections between two of the service's own sockets.
    for (const auto& [inode, peer] : peers)
        if (service.count(peer) && !service.count(inode))
            ends.insert(inode);
    if (ends.empty())
        return clients;

    TDir proc(procRoot);
    if (!proc.dir)
        return clients;
    std::set<std::uint64_t> seen; // ends whose holder was found
    std::vector<PcscClient> unseen;
    while (const dirent* entry = ::readdir(proc.dir)) {
        if (!AllDigits(entry->d_name))
            continue;
        const int pid = std::atoi(entry->d_name);
        const std::string dir = procRoot + "/" + entry->d_name;
        struct stat st {};
        // Skips this program, other users' processes and those that ended since readdir named
        // them.
        if (pid == selfPid || ::stat(dir.c_str(), &st) != 0 || st.st_uid != uid)
            continue;
        // Not dumpable: the kernel gives what is inside its /proc folder to root (the folder itself stays
        // the user's), and its descriptors cannot be seen.
        if (::stat((dir + "/fd").c_str(), &st) != 0)
            continue; // gone meanwhile
        if (st.st_uid != uid) {
            unseen.push_back({pid, NameOf(dir), true});
            continue;
        }
        TDir fds(dir + "/fd");
        if (!fds.dir)
            continue; // gone meanwhile, or not ours to look into
        // A flag, so a process with several connections is listed once; the loop still runs to the
        // end to put all its sockets into seen.
        bool holds = false;
        while (const dirent* fd = ::readdir(fds.dir)) {
            if (!AllDigits(fd->d_name))
                continue;
            char link[64];
            const std::string fdPath = dir + "/fd/" + fd->d_name;
            // readlink writes no terminating zero, so the string is built from the returned
            // length.
            const ssize_t n = ::readlink(fdPath.c_str(), link, sizeof link - 1);
            const std::uint64_t inode = n > 0 ? SocketInode(std::string(link, static_cast<std::size_t>(n))) : 0;
            if (ends.count(inode)) {
                holds = true;
                seen.insert(inode);
            }
        }
        if (holds)
            clients.push_back({pid, NameOf(dir)});
    }
    auto byPid = [](const PcscClient& a, const PcscClient& b) { return a.pid < b.pid; };
    // readdir promises no order.
    std::sort(clients.begin(), clients.end(), byPid);
    // seen takes only members of ends, so comparing sizes is enough: with three ends and two seen,
    // one holder is hidden and the closed processes are added after the sorted visible ones.
    if (seen.size() < ends.size()) {
        std::sort(unseen.begin(), unseen.end(), byPid);
        clients.insert(clients.end(), unseen.begin(), unseen.end());
    }
    return clients;
}

} // namespace platform
