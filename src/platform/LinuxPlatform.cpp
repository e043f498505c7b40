#include "platform/LinuxPlatform.h"

#include "platform/ModuleLocator.h"
#include "platform/OsFacts.h"
#include "platform/PcscClients.h"
#include "platform/WineRegistry.h"

#include <cctype>
#include <cstdlib>
#include <sys/utsname.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::uint64_t kBusTimeoutUs = 2'000'000; // a hung service manager must not hang the report

// Characters systemd allows in unit names; anything else is not asked for.
bool IsUnitName(const std::string& s)
{
    if (s.empty() || s.size() > 255)
        return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '@' || c == ':' || c == '\\'))
            return false;
    return true;
}

// Owns one connection; a null `bus` after construction means it could not be opened, and users
// must test for that.
struct Bus {
    sd_bus* bus = nullptr;
    // The system bus as sd_bus_open_system() finds it, but with the call timeout set before the
    // connection's greeting is sent, so a bus that never answers costs seconds, not minutes.
    Bus()
    {
        const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        const char* address = env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
        if (sd_bus_new(&bus) < 0) {
            bus = nullptr;
            return;
        }
        if (sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0
            || sd_bus_set_method_call_timeout(bus, kBusTimeoutUs) < 0 || sd_bus_start(bus) < 0) {
            // sd_bus_new gave a reference that must be dropped here; the null then keeps the
            // destructor from releasing it again.
            sd_bus_unref(bus);
            bus = nullptr;
        }
    }
    ~Bus() { sd_bus_flush_close_unref(bus); }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

ServiceState QueryUnit(sd_bus* bus, const std::string& unit)
{
    if (!bus || !IsUnitName(unit))
        return ServiceState::Unknown;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // LoadUnit also answers for units that are installed but not loaded at the moment.
    int r = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", "LoadUnit", &error, &reply, "s", unit.c_str());
    if (r < 0) {
        // Only this named error proves the unit absent; a timeout or refused access leaves the
        // answer open.
        const bool noSuchUnit = sd_bus_error_has_name(&error, "org.freedesktop.systemd1.NoSuchUnit");
        sd_bus_error_free(&error);
        return noSuchUnit ? ServiceState::NotInstalled : ServiceState::Unknown;
    }
    const char* path = nullptr;
    std::string objectPath;
    // `path` points into the reply, so it is copied before the unref below.
    if (sd_bus_message_read(reply, "o", &path) >= 0 && path)
        objectPath = path;
    sd_bus_message_unref(reply);
    if (objectPath.empty())
        return ServiceState::Unknown;
    // Fetches one string property of the loaded unit; sd-bus allocates the value, so it is copied
    // to `out` and then freed.
    auto property = [&](const char* name, std::string& out) {
        char* value = nullptr;
        sd_bus_error err = SD_BUS_ERROR_NULL;
        const int rr = sd_bus_get_property_string(bus, "org.freedesktop.systemd1", objectPath.c_str(),
                                                  "org.freedesktop.systemd1.Unit", name, &err, &value);
        sd_bus_error_free(&err);
        if (rr < 0 || !value)
            return false;
        out = value;
        std::free(value);
        return true;
    };
    std::string load, active;
    if (!property("LoadState", load) || !property("ActiveState", active))
        return ServiceState::Unknown;
    return ServiceStateFrom(load, active);
}

// Pid 0 asks logind about the calling process. When no session is found for it, the one named by
// XDG_SESSION_ID is tried; lookup errors are negative, so `> 0` counts them as not remote.
bool LogindSaysRemote()
{
    char* session = nullptr;
    if (sd_pid_get_session(0, &session) < 0 || !session) {
        const char* id = std::getenv("XDG_SESSION_ID");
        return id && *id && sd_session_is_remote(id) > 0;
    }
    const bool remote = sd_session_is_remote(session) > 0;
    std::free(session);
    return remote;
}

} // namespace

OsVersion TLinuxPlatform::GetOsVersion()
{
    OsVersion v;
    utsname u{};
    if (uname(&u) == 0)
        ParseKernelRelease(u.release, v.major, v.minor);
    v.servicePack = PrettyNameFromOsReleaseFiles({"/etc/os-release", "/usr/lib/os-release"});
    return v;
}

bool TLinuxPlatform::IsServerR2() { return false; }

bool TLinuxPlatform::IsWow64Os()
{
    utsname u{};
    // Without uname, the program's own pointer size decides: a 64-bit build proves a 64-bit
    // system, a 32-bit one is answered with false.
    if (uname(&u) != 0)
        return sizeof(void*) == 8;
    return Is64BitMachine(u.machine);
}

bool TLinuxPlatform::IsRemoteSession()
{
    if (LogindSaysRemote())
        return true;
    for (const char* var : {"SSH_CONNECTION", "SSH_CLIENT"})
        if (const char* v = std::getenv(var); v && *v)
            return true;
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        // The last byte is kept out of the call so that a cut host name still ends in zero.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0)
            host[0] = 0;
        return IsRemoteDisplay(display, host);
    }
    return false;
}

std::optional<std::uint64_t> TLinuxPlatform::GetModuleVersion(const std::string& name)
{
    return ModuleVersion(name, SystemLoaderSearch());
}

ServiceState TLinuxPlatform::GetServiceState(const std::string& name)
{
    Bus bus;
    if (!bus.bus)
        return ServiceState::Unknown;
    // The PC/SC service runs as pcscd, started by its socket on demand.
    if (name == "SCardSvr")
        return CombineServiceStates(QueryUnit(bus.bus, "pcscd.service"), QueryUnit(bus.bus, "pcscd.socket"));
    return QueryUnit(bus.bus, name + ".service");
}

std::vector<std::optional<RegistryKey>> TLinuxPlatform::ReadLocalMachineKeys(const std::vector<std::string>& paths)
{
    const std::string prefix = WinePrefix();
    // The answer keeps one entry per path even without a Wine prefix, all of them nullopt then.
    if (prefix.empty())
        return std::vector<std::optional<RegistryKey>>(paths.size());
    return ReadWineRegistryKeys(prefix + "/system.reg", paths);
}

std::vector<PcscClient> TLinuxPlatform::GetPcscClients()
{
    // One snapshot serves both arguments, so the PC/SC sockets and the peers come from the same
    // reading.
    const TUnixSockets sockets = UnixSockets();
    return FindPcscClients("/proc", SocketsOfFile(sockets, PcscSocketPath()), sockets.peers,
                           static_cast<int>(::getpid()), ::getuid());
}

namespace {
// Not owned: whoever sets it must keep it alive until it is replaced.
IPlatform* g_provider = nullptr;
}

IPlatform& Provider()
{
    // Never destroyed: a job given up and left behind may still ask it after main has returned.
    static TLinuxPlatform* const real = new TLinuxPlatform;
    return g_provider ? *g_provider : *real;
}

// Null restores the system's own answers; the returned pointer lets a caller put back what was
// there before.
IPlatform* SetProvider(IPlatform* provider)
{
    IPlatform* previous = g_provider;
    g_provider = provider;
    return previous;
}

} // namespace platform
