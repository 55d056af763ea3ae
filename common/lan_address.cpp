/*
 * Finds the IPv4 address by which other computers can probably reach this one. get_computers_ip
 * first lets the system's routing choose, by connecting a UDP socket and reading its local end. If
 * a step of that fails, the active adapters are listed and their addresses ranked, and the best
 * one is taken; with none, the answer stays "localhost". The listing differs by platform, but both
 * branches yield an adapter name and a host-order address, so the ranking is shared.
 */
#include "common/lan_address.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace {

// A well-known public name server; connecting a UDP socket to it sends nothing.
constexpr const char *PROBE_ADDRESS = "223.5.5.5";
constexpr unsigned short PROBE_PORT = 80;

// Names that adapters of virtual machines, containers and tunnels carry (interface names on
// Linux, adapter names and descriptions on Windows).
constexpr std::array<std::string_view, 22> VIRTUAL_ADAPTER_MARKS{
    "docker", "br-", "veth", "virbr", "vbox", "virtualbox", "vmnet", "vmware", "hyper-v",
    "vethernet", "wsl", "tun", "tap", "wg", "zt", "lxc", "lxd", "cni", "flannel", "podman",
    "tunnel", "utun"};

// Takes a copy to lower its case, so the marks must be in lower case themselves. A mark counts
// anywhere in the name: "docker0" and "My VMware Adapter" both match.
bool is_virtual_adapter(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return std::any_of(VIRTUAL_ADAPTER_MARKS.begin(), VIRTUAL_ADAPTER_MARKS.end(),
                       [&](std::string_view mark) { return name.find(mark) != std::string::npos; });
}

// Lower is better: (link-local, virtual adapter, not private), compared in that order.
std::tuple<bool, bool, bool> address_rank(std::uint32_t ip, bool virtual_adapter)
{
    const bool link_local = (ip >> 16) == 0xA9FE;
    const bool is_private = (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8;
    return {link_local, virtual_adapter, !is_private};
}

// (adapter name, IPv4 address in host order) of every active, non-loopback interface.
std::vector<std::pair<std::string, std::uint32_t>> active_ipv4_addresses()
{
    std::vector<std::pair<std::string, std::uint32_t>> found;
#ifdef _WIN32
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // On overflow the call stores the needed size in `size`, and the next round allocates that
    // much. Adapters may be added in between, so it may overflow again; after three tries the list
    // is given up as empty.
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                      nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (result != NO_ERROR)
        return found;
    auto narrow = [](const wchar_t *text) {
        std::string out;
        if (!text)
            return out;
        const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (n > 1) {
            // `n` counts the terminating null, which the string does not keep: the second call
            // writes it where the string has its own terminator.
            out.resize(size_t(n - 1));
            WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
        }
        return out;
    };
    // The entries, their names and addresses all point into `buffer`, which must not be resized
    // during the loop.
    for (auto *adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        const std::string name = narrow(adapter->FriendlyName) + ' ' + narrow(adapter->Description);
        for (auto *unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(unicast->Address.lpSockaddr);
            if (in->sin_family == AF_INET)
                found.emplace_back(name, ntohl(in->sin_addr.s_addr));
        }
    }
#else
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs may give an entry without an address, so the pointer is tested before its
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_RUNNING) || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto *in = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
        found.emplace_back(entry->ifa_name, ntohl(in->sin_addr.s_addr));
    }
    // The system allocated the list; the names were copied into strings above, so nothing in
    // `found` refers to it.
    freeifaddrs(list);
#endif
    return found;
}

std::string best_interface_address()
{
    std::string best;
    std::tuple<bool, bool, bool> best_rank{true, true, true};
    for (const auto &[name, ip] : active_ipv4_addresses()) {
        if (ip == 0 || (ip >> 24) == 127)
            continue;
        const auto rank = address_rank(ip, is_virtual_adapter(name));
        // The starting rank is the worst possible, and a link-local address on a virtual adapter
        // only equals it. The test for empty lets such an address win when it is the only one;
        // among equals the first found stays.
        if (best.empty() || rank < best_rank) {
            best_rank = rank;
            best = boost::asio::ip::address_v4(ip).to_string();
        }
    }
    return best;
}

} // namespace

std::string get_computers_ip()
{
    namespace asio = boost::asio;
    std::string address = "localhost";
    asio::io_context io;
    asio::ip::udp::socket probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::udp::v4(), ec);
    // Connecting makes the system pick a route and with it the local address. Each step runs only
    // if the one before succeeded, so `ec` keeps the first failure.
    if (!ec)
        probe.connect({asio::ip::make_address_v4(PROBE_ADDRESS), PROBE_PORT}, ec);
    asio::ip::udp::endpoint local;
    if (!ec)
        local = probe.local_endpoint(ec);
    if (!ec)
        address = local.address().to_string();
    // Closing has its own error code, because `ec` still decides below whether the adapters are
    // searched.
    boost::system::error_code close_ec;
    probe.close(close_ec);
    if (ec) {
        std::cout << ec.message() << std::endl;
        // No route to the internet is not no network: colleagues may still be on this one.
        if (std::string fallback = best_interface_address(); !fallback.empty())
            address = std::move(fallback);
    }
    return address;
}
