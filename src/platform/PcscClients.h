// Which programs are connected to the PC/SC service: the ones that may hold a token another program
// cannot get. The socket table of /proc/net/unix names the service's end of each connection, the
// kernel's socket diagnostics give the other end, and /proc/<pid>/fd says which process owns that.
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

// Inodes of the sockets bound to `path` in the text of /proc/net/unix (the listening one and the
// service's end of every connection).
std::set<std::uint64_t> SocketInodesBoundTo(const std::string& procNetUnix, const std::string& path);

// Every Unix socket's peer (inode -> peer inode), from the kernel's socket diagnostics; empty when
// they cannot be asked (no netlink, no unix_diag).
std::map<std::uint64_t, std::uint64_t> UnixSocketPeers();

// The processes under procRoot ("/proc") owned by uid, other than selfPid, that hold a socket whose peer
// is bound to socketPath; each once, by process id.
std::vector<PcscClient> FindPcscClients(const std::string& procRoot, const std::string& socketPath,
                                        const std::map<std::uint64_t, std::uint64_t>& peers, int selfPid, unsigned uid);

} // namespace platform
