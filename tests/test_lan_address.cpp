#include "app/name_link.h"
#include "common/lan_address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace {

TEST(LanAddress, IsADottedQuadOrLocalhost)
{
    const std::string address = get_computers_ip();
    in_addr parsed{};
    EXPECT_TRUE(address == "localhost" || inet_pton(AF_INET, address.c_str(), &parsed) == 1) << address;
    EXPECT_NE(address, "0.0.0.0");
}

// Runs `what` in a network namespace of its own, after `setup` (ip commands) built its
// interfaces, and returns what it said. Nothing leaves the namespace: it has no route anywhere but
// its own links. "no namespace": none could be made here; "setup failed": a command failed.
std::string said_in_namespace(const std::vector<std::string> &setup, const std::function<std::string()> &what)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        if (::unshare(CLONE_NEWNET) != 0)
            _exit(3);
        for (const std::string &command : setup) {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
                _exit(4);
        }
        const std::string said = what();
        (void)!::write(pipe_fds[1], said.data(), said.size());
        _exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, size_t(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
        return "no namespace";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 4)
        return "setup failed";
    return said;
}

std::string address_in_namespace(const std::vector<std::string> &setup)
{
    return said_in_namespace(setup, [] { return get_computers_ip(); });
}

// A veth pair with `address` on the `name` end, both ends up.
std::vector<std::string> link(const std::string &name, const std::string &address)
{
    return {"ip link add " + name + " type veth peer name " + name + "p",
            "ip addr add " + address + " dev " + name, "ip link set " + name + " up",
            "ip link set " + name + "p up"};
}

struct namespace_case {
    const char *name;
    std::vector<std::vector<std::string>> links;
    const char *expected;
};

class LanAddressOffline : public ::testing::TestWithParam<namespace_case> {};

TEST_P(LanAddressOffline, FallsBackToTheBestInterface)
{
    std::vector<std::string> setup{"ip link set lo up"};
    for (const auto &l : GetParam().links)
        setup.insert(setup.end(), l.begin(), l.end());
    // A veth end gets its carrier a moment after both ends are up; until then it is not active.
    setup.push_back("for i in $(seq 1 50); do ip -o link | grep -q NO-CARRIER || break; sleep 0.05; done");
    const std::string address = address_in_namespace(setup);
    if (address == "no namespace")
        GTEST_SKIP() << "no permission to make a network namespace";
    EXPECT_EQ(address, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Namespaces, LanAddressOffline, ::testing::Values(
    namespace_case{"NoNetworkAtAll", {}, "localhost"},
    namespace_case{"PrivateAddressWithoutDefaultRoute", {link("lan0", "10.1.2.3/24")}, "10.1.2.3"},
    namespace_case{"PrivateBeforeLinkLocal", {link("auto0", "169.254.5.5/16"), link("lan0", "192.168.77.7/24")}, "192.168.77.7"},
    namespace_case{"PrivateBeforePublic", {link("wan0", "100.64.0.5/24"), link("lan0", "172.20.0.9/24")}, "172.20.0.9"},
    namespace_case{"RealBeforeVirtual", {link("docker0", "172.17.0.1/16"), link("vboxnet0", "192.168.56.1/24"), link("lan0", "10.9.9.9/24")}, "10.9.9.9"},
    namespace_case{"LinkLocalWhenNothingElse", {link("auto0", "169.254.5.5/16")}, "169.254.5.5"}),
    [](const auto &info) { return std::string(info.param.name); });

// The real name lookup, where this machine allows it: in a network namespace of its own, with one
// link and no route out, so that nothing it asks leaves the machine. A dotted address comes back as
// itself (whatever /etc/hosts holds on this machine), the computer's own names are looked up
// without hanging, and no link by name is offered for an address the names do not lead to.
TEST(NameLink, TheRealLookupRunsWithinANamespaceOfItsOwn)
{
    const std::string said = said_in_namespace({}, [] {
        std::string found;
        for (const QString &address : resolve_name(QStringLiteral("127.0.0.1")))
            found += address.toStdString() + " ";
        std::vector<name_lookup> tried;
        for (const QString &name : computer_names())
            tried.push_back({name, resolve_name(name)});
        return found + (name_for_links(tried, QStringLiteral("10.77.0.1")) ? "offered" : "not offered");
    });
    if (said == "no namespace")
        GTEST_SKIP() << "no permission to make a network namespace";
    EXPECT_NE(said.find("127.0.0.1"), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with("not offered")) << said;
}

} // namespace
