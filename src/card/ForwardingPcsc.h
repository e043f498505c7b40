// A PC/SC seam that passes every call on to another one: a decorator (or a test) derives from it and
// overrides only the calls it watches, counts or bends.
#pragma once

#include "card/Pcsc.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Derived classes override single calls and can still reach the inner seam through the base
// version of the method. An override sees only calls made through this object: what the inner seam
// calls on itself does not come back here.
class TForwardingPcsc : public pcsc::IPcsc {
public:
    // Only the reference is kept, so inner must outlive this object.
    explicit TForwardingPcsc(pcsc::IPcsc& inner) : FInner(inner) {}

    pcsc::Result EstablishContext(std::uint32_t s, pcsc::Context& c) override { return FInner.EstablishContext(s, c); }
    pcsc::Result ReleaseContext(pcsc::Context c) override { return FInner.ReleaseContext(c); }
    pcsc::Result ListReaders(pcsc::Context c, char* b, std::uint32_t& l) override
    {
        // The length goes on by reference, so the inner seam reads the caller's buffer size and
        // its answer lands directly in the caller's variable.
        return FInner.ListReaders(c, b, l);
    }
    pcsc::Result GetStatusChange(pcsc::Context c, std::uint32_t t, pcsc::ReaderState* s, std::size_t n) override
    {
        return FInner.GetStatusChange(c, t, s, n);
    }
    pcsc::Result Connect(pcsc::Context c, const std::string& r, std::uint32_t m, std::uint32_t p, pcsc::Handle& h,
                         std::uint32_t& a) override
    {
        return FInner.Connect(c, r, m, p, h, a);
    }
    pcsc::Result Reconnect(pcsc::Handle h, std::uint32_t m, std::uint32_t p, std::uint32_t i, std::uint32_t& a) override
    {
        return FInner.Reconnect(h, m, p, i, a);
    }
    pcsc::Result Disconnect(pcsc::Handle h, std::uint32_t d) override { return FInner.Disconnect(h, d); }
    pcsc::Result BeginTransaction(pcsc::Handle h) override { return FInner.BeginTransaction(h); }
    pcsc::Result EndTransaction(pcsc::Handle h, std::uint32_t d) override { return FInner.EndTransaction(h, d); }
    pcsc::Result Status(pcsc::Handle h, std::uint8_t* a, std::uint32_t& l, std::uint32_t& p) override
    {
        return FInner.Status(h, a, l, p);
    }
    pcsc::Result Transmit(pcsc::Handle h, std::uint32_t p, const std::uint8_t* s, std::uint32_t sl, std::uint8_t* r,
                          std::uint32_t& rl) override
    {
        return FInner.Transmit(h, p, s, sl, r, rl);
    }
    pcsc::Result GetAttrib(pcsc::Handle h, std::uint32_t id, std::uint8_t* b, std::uint32_t& l) override
    {
        return FInner.GetAttrib(h, id, b, l);
    }
    pcsc::Result Cancel(pcsc::Context c) override { return FInner.Cancel(c); }
    // The one call that IPcsc does not leave pure. Without this override the class would still
    // compile, but control codes would stop at the base answer, kEUnsupportedFeature, and never
    // reach the inner seam.
    pcsc::Result Control(pcsc::Handle h, std::uint32_t code, const std::uint8_t* s, std::uint32_t sl, std::uint8_t* r,
                         std::uint32_t& rl) override
    {
        return FInner.Control(h, code, s, sl, r, rl);
    }

private:
    // Not owned. Being a reference, it cannot be pointed at another seam later.
    pcsc::IPcsc& FInner;
};
