// Which programs are connected to the PC/SC service: the ones that may hold a token another program
// cannot get. The kernel's socket diagnostics give every Unix socket's peer and the file its address is
// (so the service's sockets are known by the socket file's own device and inode, which no other user can
// shape, unlike the names /proc/net/unix prints unescaped), and /proc/<pid>/fd says which process owns
// the other end. A process that made itself not dumpable keeps /proc/<pid>/fd closed: it is named only
// as a possible holder, by what /proc still shows of it.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace platform {

// The service's socket: $PCSCLITE_CSOCK_NAME as pcsc-lite reads it, else /run/pcscd/pcscd.comm.
std::string PcscSocketPath();

// What the kernel's socket diagnostics say of every Unix socket; empty when they cannot be asked (no
// netlink, no unix_diag).
struct TUnixSockets {
    std::map<std::uint64_t, std::uint64_t> peers; // socket inode -> its peer's
    // socket inode -> (device, inode) of the socket file its address names, for sockets bound to a path
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> files;
};
TUnixSockets UnixSockets();

// The sockets whose address is the socket file at `path` (the listening one and the service's end of
// every connection), by that file's device and inode; empty when it is not there.
std::set<std::uint64_t> SocketsOfFile(const TUnixSockets& sockets, const std::string& path);

// The processes under procRoot ("/proc") of uid, other than selfPid, that hold a socket whose peer is one
// of `service`; each once, by process id. When connections to the service remain whose holder cannot be
// seen, the processes of uid that keep their descriptors closed follow, marked unseen.
std::vector<PcscClient> FindPcscClients(const std::string& procRoot, const std::set<std::uint64_t>& service,
                                        const std::map<std::uint64_t, std::uint64_t>& peers, int selfPid, unsigned uid);

} // namespace platform
