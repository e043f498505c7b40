// Where a card's data export writes: named entries of bytes. The archive's data store is one; the card
// layer needs nothing else of it, so neither layer depends on the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class IEntrySink {
public:
    virtual ~IEntrySink() = default;

    // Folder prefix for relative names (backslash-separated); empty clears it.
    virtual void SetRootFolder(const std::string& folder) = 0;
    // Find-or-add the entry by name and empty it; returns its index for the appends.
    virtual int OpenEntry(const std::string& name) = 0;
    virtual void AppendBytes(int index, const void* bytes, std::size_t count) = 0;
    // The bytes of text followed by CR LF.
    virtual void AppendLine(int index, std::string_view text) = 0;
};
