// Posting an event to another thread's object hands it over under Qt's own locks, which ThreadSanitizer
// cannot see (the system's Qt is not built with it): the receiver's reads of an event filled by the
// sending thread would look like races. The sender marks the event just before posting it and the
// receiver as it arrives, which tells the sanitizer the order Qt guarantees; in other builds both are
// nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// By the thread that filled what p points to, just before handing it to another thread.
inline void MarkHandedOver([[maybe_unused]] const void* p)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(p));
#endif
}

// By the receiving thread, before it reads what p points to.
inline void MarkTakenOver([[maybe_unused]] const void* p)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(p));
#endif
}
