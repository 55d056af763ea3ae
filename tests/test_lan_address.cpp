#include "servers/lan_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(LanAddress, IsADottedQuadOrLocalhost)
{
    const std::string address = get_computers_ip();
    in_addr parsed{};
    EXPECT_TRUE(address == "localhost" || inet_pton(AF_INET, address.c_str(), &parsed) == 1) << address;
    EXPECT_NE(address, "0.0.0.0");
}

// In a network namespace of its own there is no route at all: the probe falls back to "localhost".
TEST(LanAddress, WithoutAnyNetworkIsLocalhost)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::unshare(CLONE_NEWNET) != 0)
            _exit(3);
        const std::string address = get_computers_ip();
        (void)!::write(pipe_fds[1], address.data(), address.size());
        _exit(0);
    }
    ::close(pipe_fds[1]);
    std::string address;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        address.append(buffer, size_t(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no permission to make a network namespace";
    EXPECT_EQ(address, "localhost");
}

} // namespace
