// The JSON-lines host itself: how it starts, and how it takes lines it cannot use.
#include "fixture.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>

using namespace testing_support;

namespace {

// The signals a process ignores, from its /proc status.
unsigned long long ignored_signals(int pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    ADD_FAILURE() << "no SigIgn line for " << pid;
    return 0;
}

} // namespace

// From the start, not from its first child: a reader that goes away must never kill the host.
TEST(HeadlessHost, ignoresSigpipeFromStartUp)
{
    Headless host(make_temp_dir("config"));
    ASSERT_EQ(host.call("get_preferences")["ok"], true);
    EXPECT_NE(ignored_signals(host.pid()) & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(host.finish(), 0);
}
