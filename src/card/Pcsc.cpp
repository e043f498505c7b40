// Choice of the PC/SC provider and pcsc-lite's error texts.
#include "card/Pcsc.h"

#include <PCSC/pcsclite.h>

#include <atomic>
#include <cstring>

namespace pcsc {

IPcsc& PcscLiteProvider(); // PcscLite.cpp

namespace {
std::atomic<IPcsc*> g_provider{nullptr};
}

IPcsc& Provider()
{
    IPcsc* p = g_provider.load();
    return p ? *p : PcscLiteProvider();
}

IPcsc* SetProvider(IPcsc* provider) { return g_provider.exchange(provider); }

ServiceState ServiceStateOf(Result answer)
{
    switch (answer) {
    case kSuccess:
    case kENoReadersAvailable: return ServiceState::Running;
    case kENoService:
    case kEServiceStopped: return ServiceState::NotRunning;
    case kWSecurityViolation: return ServiceState::Refused;
    default: return ServiceState::Failed;
    }
}

std::string LibraryErrorText(Result code)
{
    // pcsc-lite answers codes it does not know with "Unknown error: 0x...": that is no text of its own.
    const char* text = pcsc_stringify_error(static_cast<LONG>(code));
    if (!text || std::strncmp(text, "Unknown error", 13) == 0)
        return {};
    return text;
}

} // namespace pcsc
