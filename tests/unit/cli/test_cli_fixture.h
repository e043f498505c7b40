// What the terminal mode's unit tests share: the ATRs of the fake tokens and one run of a command line
// in-process, its exit code and what it printed.
#pragma once

#include "cli/CommandLine.h"
#include "cli/Terminal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace cli_test {

using Args = std::vector<std::string>;

inline constexpr const char* kKeyboxV2Atr = "3B B7 18 00 81 31 70 43 10 4B 42 4F 58 56 32 00";
inline constexpr const char* kKeyboxV4Atr = "3B B7 18 00 81 31 70 43 10 4B 42 4F 58 56 34 00";
inline constexpr const char* kTx742Atr = "3B 98 13 81 31 FE 43 30 51 52 54 00 00 00 07 00";
inline constexpr const char* kUnknownAtr = "3B 8A 80 01 53 49 4D 2D 47 45 4E 45 52 49 00 00";

struct TRun {
    int code;
    std::string out;
    std::string err;
};

// The arguments as the program takes them (no parse error, a terminal command), run as the terminal runs them.
inline TRun RunCommand(const Args& args)
{
    std::ostringstream out, err;
    const TCommandLine line = TCommandLine::Parse(args);
    EXPECT_EQ(line.Error(), "");
    EXPECT_TRUE(IsTerminalCommand(line));
    const int code = RunTerminal(line, out, err);
    return {code, out.str(), err.str()};
}

} // namespace cli_test
