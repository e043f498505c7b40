// The service states asked of the service manager over D-Bus, against a stand-in manager on a private
// bus daemon (the machine's own system bus may have no systemd at all).
#include "platform/LinuxPlatform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

// Runs a throwaway D-Bus daemon, points the process's system bus address at it, and checks which
// state GetServiceState reports for scripted unit data. PrivateBus starts the daemon,
// SystemBusAddress redirects the environment, and StandInManager claims systemd's name on that bus
// and answers from its units map on a worker thread. The daemon must be up before the other two
// use its address. Scope order then undoes everything in reverse: the manager leaves the bus, the
// environment is restored, and the daemon ends last.
extern char** environ;

namespace {

using platform::ServiceState;

// The strings given out as LoadState and ActiveState, in systemd's own wording, such as "loaded"
// and "failed".
struct Unit {
    std::string load, active;
};

// org.freedesktop.systemd1 as far as the platform asks it: Manager.LoadUnit and the two Unit properties.
class StandInManager {
public:
    std::map<std::string, Unit> units; // a unit absent here answers NoSuchUnit

    explicit StandInManager(const std::string& address)
    {
        // An explicit address makes this a plain peer connection by default; the bus client flag
        // makes sd-bus send the Hello call, without which the daemon accepts no other call. On
        // failure FOk stays false and no thread starts.
        if (sd_bus_new(&FBus) < 0 || sd_bus_set_address(FBus, address.c_str()) < 0 || sd_bus_set_bus_client(FBus, 1) < 0
            || sd_bus_start(FBus) < 0)
            return;
        sd_bus_add_object_vtable(FBus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                 kManager, this);
        sd_bus_add_fallback_vtable(FBus, nullptr, "/org/freedesktop/systemd1/unit", "org.freedesktop.systemd1.Unit",
                                   kUnit, nullptr, this);
        // The name is requested after both vtables are registered, so a client that sees the name
        // also finds the objects. The request blocks on FBus, so it has to finish before the
        // worker starts using the connection.
        FOk = sd_bus_request_name(FBus, "org.freedesktop.systemd1", 0) >= 0;
        FThread = std::thread([this] {
            while (!FStop) {
                // A positive result means something was processed and more may be queued, so the
                // loop waits only once nothing is left.
                if (sd_bus_process(FBus, nullptr) > 0)
                    continue;
                // The wait is in microseconds: an idle worker notices FStop after at most about 50
                // ms.
                sd_bus_wait(FBus, 50'000);
            }
        });
    }
    // The worker is joined before the connection is closed, because an sd-bus connection must not
    // be used from two threads at once. A constructor that returned early leaves no thread to
    // join.
    ~StandInManager()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
        sd_bus_flush_close_unref(FBus);
    }
    bool ok() const { return FOk; }

private:
    static int LoadUnit(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        auto* self = static_cast<StandInManager*>(userdata);
        const char* name = nullptr;
        if (sd_bus_message_read(m, "s", &name) < 0)
            return -EINVAL;
        // sd_bus_error_set returns a negative errno, which makes sd-bus send the filled error as
        // the reply.
        if (!self->units.count(name))
            return sd_bus_error_set(error, "org.freedesktop.systemd1.NoSuchUnit", "no such unit");
        char* path = nullptr;
        // Characters not allowed in an object path are escaped: "pcscd.socket" becomes
        // ".../unit/pcscd_2esocket". Property reverses this to find the unit again.
        sd_bus_path_encode("/org/freedesktop/systemd1/unit", name, &path);
        const int r = sd_bus_reply_method_return(m, "o", path);
        std::free(path);
        return r;
    }
    // Serves both unit properties for any path below the unit prefix; the property name picks the
    // field. A name absent from the map reads as "not-found" and "inactive".
    static int Property(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
                        void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<StandInManager*>(userdata);
        char* name = nullptr;
        sd_bus_path_decode(path, "/org/freedesktop/systemd1/unit", &name);
        const Unit u = name && self->units.count(name) ? self->units[name] : Unit{"not-found", "inactive"};
        std::free(name);
        return sd_bus_message_append(reply, "s",
                                     std::string(property) == "LoadState" ? u.load.c_str() : u.active.c_str());
    }

    static constexpr sd_bus_vtable kManager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("LoadUnit", "s", "o", LoadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    // Offset 0 passes the registered userdata through unchanged, so Property receives the
    // StandInManager itself.
    static constexpr sd_bus_vtable kUnit[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("LoadState", "s", Property, 0, 0),
        SD_BUS_PROPERTY("ActiveState", "s", Property, 0, 0),
        SD_BUS_VTABLE_END,
    };

    sd_bus* FBus = nullptr;
    std::thread FThread;
    // Set by the destructor's thread while the worker reads it, hence atomic.
    std::atomic<bool> FStop{false};
    bool FOk = false;
};

// A private bus daemon for the test's lifetime; its address stands in for the system bus.
class PrivateBus {
public:
    PrivateBus()
    {
        char tmpl[] = "/tmp/tarvik-bus-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        FDir = tmpl;
        FAddress = "unix:path=" + FDir + "/bus";
        // An own configuration: no service activation (the stock ones would try to start a manager).
        const std::string config = FDir + "/bus.conf";
        if (FILE* f = std::fopen(config.c_str(), "w")) {
            std::fprintf(f,
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>%s</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                         "<allow own=\"*\"/>"
                         "</policy></busconfig>\n",
                         FAddress.c_str());
            std::fclose(f);
        }
        // The daemon prints its address once it accepts connections; its socket file comes earlier, at
        // the bind, and a client then is refused (seen on a busy machine).
        const std::string configArg = "--config-file=" + config;
        char* argv[] = {const_cast<char*>("dbus-daemon"),       const_cast<char*>(configArg.c_str()),
                        const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                        const_cast<char*>("--print-address=1"), nullptr};
        int ready[2];
        if (pipe(ready) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        if (posix_spawnp(&FPid, "dbus-daemon", &actions, nullptr, argv, environ) != 0)
            FPid = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(ready[1]);
        pollfd line{ready[0], POLLIN, 0};
        char c = 0;
        // However long a busy machine takes: the address line, or the daemon's end (the pipe closes).
        while (FPid && poll(&line, 1, -1) > 0 && read(ready[0], &c, 1) == 1 && c != '\n') {
        }
        FReady = c == '\n';
        close(ready[0]);
    }
    ~PrivateBus()
    {
        if (FPid) {
            kill(FPid, SIGTERM);
            waitpid(FPid, nullptr, 0);
        }
        if (!FDir.empty()) {
            unlink((FDir + "/bus").c_str());
            unlink((FDir + "/bus.conf").c_str());
            rmdir(FDir.c_str());
        }
    }
    bool ok() const { return FPid != 0 && FReady; }
    const std::string& address() const { return FAddress; }

private:
    pid_t FPid = 0;
    bool FReady = false;
    std::string FDir, FAddress;
};

// Overrides the variable from which sd-bus takes the system bus address, for the object's
// lifetime. The setting is process-wide.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const std::string& address)
    {
        // The old value is copied, since setenv may invalidate the pointer from getenv.
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            FOld = old;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusAddress()
    {
        if (FOld)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", FOld->c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    // Empty when the variable was not set, which differs from set to an empty string: the
    // destructor then removes it.
    std::optional<std::string> FOld;
};

} // namespace

// Catches: the PC/SC service's socket unit not counted, a unit the manager does not know shown as
// installed, a failed call read as a state, a bus without a service manager not giving "unknown".
TEST(ServicesOverDbus, StatesFromTheServiceManager)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    SystemBusAddress address(bus.address());
    platform::TLinuxPlatform os;

    // The bus is there, nobody owns the manager's name yet.
    EXPECT_EQ(os.GetServiceState("SCardSvr"), ServiceState::Unknown);

    StandInManager manager(bus.address());
    ASSERT_TRUE(manager.ok());
    manager.units = {
        {"pcscd.service", {"loaded", "inactive"}},
        {"pcscd.socket", {"loaded", "active"}},
        {"CertPropSvc.service", {"not-found", "inactive"}},
        {"ServiceKmc.service", {"loaded", "failed"}},
    };
    // SCardSvr counts as running through its active socket although pcscd.service is inactive, and
    // a "failed" unit is installed but not running.
    const std::vector<std::pair<const char*, ServiceState>> cases = {
        {"SCardSvr", ServiceState::Running},      {"CertPropSvc", ServiceState::NotInstalled},
        {"ServiceKmc", ServiceState::NotRunning}, {"KmcServices", ServiceState::NotInstalled}, // NoSuchUnit
        {"bad name;x", ServiceState::Unknown},                                                 // never asked
    };
    for (const auto& [name, state] : cases)
        EXPECT_EQ(os.GetServiceState(name), state) << name;

    // The same platform object must see the change, so an earlier answer may not be reused.
    manager.units["pcscd.socket"] = {"loaded", "inactive"};
    EXPECT_EQ(os.GetServiceState("SCardSvr"), ServiceState::NotRunning);
    // With both units gone the manager answers NoSuchUnit for each, which means not installed
    // rather than unknown.
    manager.units.erase("pcscd.service");
    manager.units.erase("pcscd.socket");
    EXPECT_EQ(os.GetServiceState("SCardSvr"), ServiceState::NotInstalled);
}

// Catches: no reachable bus at all shown as anything but "unknown".
TEST(ServicesOverDbus, NoBusIsUnknown)
{
    // The directory does not exist, so connecting fails at once, unlike the first check above,
    // where the bus answers but has no manager.
    SystemBusAddress address("unix:path=/nonexistent/tarvik-bus");
    platform::TLinuxPlatform os;
    EXPECT_EQ(os.GetServiceState("SCardSvr"), ServiceState::Unknown);
    EXPECT_EQ(os.GetServiceState("CertPropSvc"), ServiceState::Unknown);
}
