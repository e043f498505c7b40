#include "card/Wipe.h"

#include <cstring>

void WipeBytes(void* data, std::size_t size) { explicit_bzero(data, size); }

void WipeBytes(std::string& s)
{
    // The buffer beyond size() may still hold earlier characters after a shrink.
    s.resize(s.capacity());
    WipeBytes(s.data(), s.size());
    s.clear();
}
