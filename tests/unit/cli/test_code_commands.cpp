// The terminal's code commands in-process, against the fake PC/SC stack: what a code read leaves in memory
// once the command has ended. (Their command line is tested with the others', in test_terminal.cpp.)
#include "cli/CommandLine.h"
#include "cli/Terminal.h"

#include "fakes/FakePcsc.h"
#include "fakes/FakePlatform.h"
#include "fakes/MemoryScan.h"
#include "unit/cli/test_cli_fixture.h"
#include "unit/report/test_report_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace cli_test;

constexpr const char* kReader = "Reader A";

class CodeCommandsTest : public ::testing::Test {
protected:
    FakePcsc pcsc;
    FakePlatform os = report_test::ReportPlatform();
    FakePlatformGuard osGuard{os};
};

// The codes of one run, each unmasked a byte at a time into the pipe the command reads.
void Feed(int fd, const std::vector<const memscan::TMasked*>& codes)
{
    for (const memscan::TMasked* code : codes) {
        for (std::size_t i = 0; i < code->Size(); ++i) {
            const char c = code->At(i);
            ASSERT_EQ(write(fd, &c, 1), 1);
        }
        ASSERT_EQ(write(fd, "\n", 1), 1);
    }
}

// Catches: a copy of a code read from --codes-fd left in memory, live or freed, once the command has
// ended: the line read, the code in code page 1251, the response's bytes, the command buffer, on the
// worker that sent it. Success, a wrong code, a refused input and the administrator's unblock alike.
TEST_F(CodeCommandsTest, CodesReadLeaveNoCopy)
{
    const memscan::TMasked old = memscan::Mask("Zq7vWx3K");
    const memscan::TMasked fresh = memscan::Mask("Hb5mTr9P");
    const memscan::TMasked response = memscan::Mask("A1 B2 C3 D4 E5 F6 07 18");
    const memscan::TMasked responseBytes = {{0xA1 ^ memscan::kMask, 0xB2 ^ memscan::kMask, 0xC3 ^ memscan::kMask,
                                             0xD4 ^ memscan::kMask, 0xE5 ^ memscan::kMask, 0xF6 ^ memscan::kMask,
                                             0x07 ^ memscan::kMask, 0x18 ^ memscan::kMask}};
    const struct {
        const char* name;
        const char* atr;
        const char* command;
        std::vector<const memscan::TMasked*> codes;
        std::string answer; // to the command carrying the codes
        int exit;
    } cases[] = {
        {"changed", kKeyboxV2Atr, "--change-pin", {&old, &fresh, &fresh}, "90 00", kExitOk},
        {"wrong code", kKeyboxV2Atr, "--change-unblock-code", {&old, &fresh, &fresh}, "63 C2", kExitRefused},
        {"refused input", kKeyboxV2Atr, "--unblock", {&old, &fresh, &old}, "90 00", kExitUsage},
        {"administrator's unblock", kTx742Atr, "--unblock-by-response", {&response, &fresh, &fresh}, "90 00", kExitOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pcsc.AddReader(kReader);
        pcsc.InsertCard(kReader, c.atr);
        memscan::TUnrecordedTransmit token(pcsc, [&](const std::uint8_t* command, std::uint32_t) -> std::string {
            if (command[1] == 0xF2 && command[2] == 0x00) // 5 of 5 tries; no administrator key on the Keybox
                return command[3] == 0x11 && c.atr == kKeyboxV2Atr ? "00 90 00" : "55 90 00";
            if (command[1] == 0xF2)
                return "00 00 00 00 00 00 00 33 00 00 90 00"; // the PIN's record
            if (command[1] == 0x84)
                return "01 02 03 04 05 06 07 08 90 00";
            if (command[1] == 0x24 || command[1] == 0x82 || command[1] == 0xF4)
                return c.answer;
            return "90 00";
        });
        pcsc::IPcsc* previous = pcsc::SetProvider(&token);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        Feed(fds[1], c.codes);
        close(fds[1]);
        const TRun r = RunCommand({c.command, "--codes-fd", std::to_string(fds[0]), "--json"});
        close(fds[0]);
        pcsc::SetProvider(previous);
        EXPECT_EQ(r.code, c.exit) << r.err;
        for (const auto& [code, what] :
             {std::pair{&old, "the first code"}, std::pair{&fresh, "the new code"},
              std::pair{&response, "the response as typed"}, std::pair{&responseBytes, "the response's bytes"}}) {
            // Whole or by its last characters: the allocator writes its own pointers over a freed block's start.
            std::vector<std::string> hits = memscan::FindCopies(*code, code->Size());
            const memscan::TMasked tail{{code->bytes.end() - 5, code->bytes.end()}};
            for (const std::string& hit : memscan::FindCopies(tail, tail.Size()))
                hits.push_back(hit);
            EXPECT_TRUE(hits.empty()) << "a copy of " << what << " at " << (hits.empty() ? "" : hits.front()) << " and "
                                      << (hits.empty() ? 0 : hits.size() - 1) << " more";
        }
        pcsc.RemoveReader(kReader);
    }
}

} // namespace
