// Overwriting memory that held an access code, an administrator response or session bytes.
#pragma once

#include <cstddef>
#include <string>

// The compiler may not drop it as a dead store.
void WipeBytes(void* data, std::size_t size);
// Overwrites the string's characters (its whole capacity) and empties it.
void WipeBytes(std::string& s);

// Wipes a buffer on every way out of the scope, an exception of a hook included.
class TWipeOnExit {
public:
    TWipeOnExit(void* data, std::size_t size) : FData(data), FSize(size) {}
    ~TWipeOnExit() { WipeBytes(FData, FSize); }
    TWipeOnExit(const TWipeOnExit&) = delete;
    TWipeOnExit& operator=(const TWipeOnExit&) = delete;

private:
    void* FData;
    std::size_t FSize;
};
