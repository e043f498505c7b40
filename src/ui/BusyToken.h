// Who may hold a token that another program has taken: a connection refused with a sharing violation
// is reported with the programs of this user that are connected to the PC/SC service.
#pragma once

#include <QString>

#include <cstdint>

// "\r\n" and a line naming those programs ("scdaemon (PID 6790)", with no-break spaces) when pcscResult is a sharing
// violation and some can be seen; empty otherwise.
QString SharingViolationNote(std::uint32_t pcscResult);
