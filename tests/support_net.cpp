/*
 * Gives the tests a bare TCP and HTTP toolkit, with the differences between POSIX sockets and
 * Winsock hidden behind a few small helpers. On the client side, a connection gathers raw response
 * text, which separate functions then cut into status, headers and body. On the server side,
 * loopback_receiver runs a thread that takes one connection at a time, stores the request and
 * sends the answer currently set. A mutex guards the stored requests and the answer, which the
 * thread shares with the test.
 */
#include "support_net.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using native_socket = SOCKET;
constexpr native_socket NO_SOCKET = INVALID_SOCKET;
void close_socket(native_socket s) { ::closesocket(s); }
constexpr int SEND_FLAGS = 0;

// Winsock wants to be started once per process before any socket.
struct winsock {
    winsock()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~winsock() { WSACleanup(); }
};
const winsock WINSOCK_STARTED;

// Readable within `timeout_ms`.
bool readable(native_socket s, int timeout_ms)
{
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    // 1500 ms becomes 1 second and 500000 microseconds.
    timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return ::select(0, &ready, nullptr, nullptr, &wait) > 0;
}
#else
using native_socket = int;
constexpr native_socket NO_SOCKET = -1;
void close_socket(native_socket s) { ::close(s); }
// Makes a send to a closed connection return an error instead of raising SIGPIPE, which would end
// the test process.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;

// Also true when the peer has closed or the socket has failed; the recv that follows then returns
// 0 or less.
bool readable(native_socket s, int timeout_ms)
{
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}
#endif

// Takes host and port in the machine's byte order and turns both into network order.
sockaddr_in ipv4(std::uint32_t host, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

native_socket connect_loopback(int port)
{
    const native_socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = ipv4(INADDR_LOOPBACK, port);
    if (s == NO_SOCKET || ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (s != NO_SOCKET)
            close_socket(s);
        return NO_SOCKET;
    }
    return s;
}

} // namespace

// Binds to port 0 so that the system picks a port, then reads the number back. Nothing holds the
// port after the return.
int free_port()
{
    const native_socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = ipv4(INADDR_ANY, 0);
    ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length);
    close_socket(s);
    return ntohs(address.sin_port);
}

bool port_accepts(int port)
{
    const native_socket s = connect_loopback(port);
    if (s != NO_SOCKET)
        close_socket(s);
    return s != NO_SOCKET;
}

// Tries the port before looking at the clock, so even a timeout of 0 makes one attempt.
bool port_stops_accepting(int port, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (port_accepts(port)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A refused connection does not throw. It leaves NO_SOCKET, on which send does nothing and read
// returns at once, so a test that cares asks connected().
loopback_client::loopback_client(int port, const std::string &request)
    : socket_((long long)connect_loopback(port))
{
    if (!request.empty())
        send(request);
}

loopback_client::~loopback_client()
{
    if (connected())
        close_socket(native_socket(socket_));
}

bool loopback_client::connected() const
{
    return native_socket(socket_) != NO_SOCKET;
}

void loopback_client::send(const std::string &bytes)
{
    if (connected())
        ::send(native_socket(socket_), bytes.data(), int(bytes.size()), SEND_FLAGS);
}

// `quiet_ms` limits each silence, not the whole read, so a server that keeps sending keeps this
// going. Bytes from earlier calls stay in `received` and are searched as well, so a text that has
// already come returns true without reading.
bool loopback_client::read(const std::string &until, int quiet_ms)
{
    if (!connected())
        return until.empty();
    for (;;) {
        if (!until.empty() && received.find(until) != std::string::npos)
            return true;
        if (!readable(native_socket(socket_), quiet_ms))
            return until.empty();
        char buffer[65536];
        const auto got = ::recv(native_socket(socket_), buffer, int(sizeof buffer), 0);
        if (got <= 0)
            return until.empty();
        received.append(buffer, std::size_t(got));
    }
}

std::string http_exchange(int port, const std::string &request, int quiet_ms)
{
    loopback_client client(port, request);
    client.read({}, quiet_ms);
    return client.received;
}

// Each extra header must bring its own line end, as in "Range: bytes=0-9\r\n", because the blank
// line that closes the head follows directly.
std::string http_get(int port, const std::string &target, const std::string &extra_headers)
{
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   + extra_headers + "\r\n");
}

// In "HTTP/1.1 404 Not Found" the code starts at offset 9. A response of 12 characters or fewer,
// such as the empty one after a refused connection, gives 0.
int status_of(const std::string &response)
{
    return response.size() > 12 ? std::atoi(response.c_str() + 9) : 0;
}

// The body comes as it was sent: chunked or compressed data is not decoded.
std::string body_of(const std::string &response)
{
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string{} : response.substr(at + 4);
}

std::string header_of(const std::string &response, const std::string &name)
{
    const std::string head = response.substr(0, response.find("\r\n\r\n"));
    std::istringstream lines(head);
    std::string line;
    const auto same = [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); };
    while (std::getline(lines, line)) {
        // The colon must stand right after a name of the same length, so "Content" does not match
        // "Content-Type". The size check keeps that index in range.
        if (line.size() > name.size() + 1 && line[name.size()] == ':'
            && std::equal(name.begin(), name.end(), line.begin(), same)) {
            std::string value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' '))
                value.erase(0, 1);
            // getline cuts at the newline only, so the carriage return is still on the value.
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.pop_back();
            return value;
        }
    }
    return {};
}

#ifndef _WIN32
int connect_to(int port)
{
    return connect_loopback(port);
}

int hold_a_port(int &fd)
{
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = ipv4(INADDR_ANY, 0);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
        throw std::runtime_error("cannot hold a port");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}
#endif

std::string received_request::header(const std::string &name) const
{
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < colon && same; ++i)
            same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same)
            return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return {};
}

// Listens before the thread starts, so once the constructor returns, port() is set and a client
// can already connect.
loopback_receiver::loopback_receiver()
{
    native_socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s == NO_SOCKET || ::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(s, 16) != 0
        || ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("the receiver could not listen");
    listener_ = static_cast<long long>(s);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// An idle thread sees the flag within about 50 ms, but a request being read is finished first,
// which can take some 5 seconds. The listener is closed after the join because the thread polls it
// until then.
loopback_receiver::~loopback_receiver()
{
    stopping_ = true;
    thread_.join();
    close_socket(static_cast<native_socket>(listener_));
}

// Status and body change under one lock, so a reply cannot mix an old status with a new body.
void loopback_receiver::answer_with(int status, const std::string &json_body)
{
    std::lock_guard lock(mutex_);
    status_ = status;
    answer_ = json_body;
}

// Hands out a copy, which the caller can go through while the thread adds more.
std::vector<received_request> loopback_receiver::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void loopback_receiver::serve()
{
    const native_socket listener = static_cast<native_socket>(listener_);
    while (!stopping_) {
        if (!readable(listener, 50))
            continue;
        const native_socket s = ::accept(listener, nullptr, nullptr);
        if (s == NO_SOCKET)
            continue;
        // One request a connection, read within a few seconds at most.
        std::string got;
        std::size_t head_end = std::string::npos, wanted = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // Whole once the head, its 4-byte end and the announced body are in: a head of 120
            // bytes with a Content-Length of 30 needs 154.
            if (head_end != std::string::npos && got.size() >= head_end + 4 + wanted)
                break;
            if (!readable(s, 100))
                continue;
            char buffer[16384];
            const auto n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, std::size_t(n));
            // Searches everything received so far, so an end of head split over two reads is still
            // found.
            if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
                received_request probe;
                probe.head = got.substr(0, head_end);
                // Without a Content-Length, header() gives an empty text and atoll 0, so the
                // request ends with its head.
                wanted = std::size_t(std::atoll(probe.header("Content-Length").c_str()));
            }
        }
        // A connection that ends before its head is complete is still stored, with empty fields,
        // and answered.
        received_request request;
        if (head_end != std::string::npos) {
            const std::string first = got.substr(0, got.find("\r\n"));
            request.method = first.substr(0, first.find(' '));
            // In "POST /send HTTP/1.1" the spaces are at 4 and 10, so the 10 - 4 - 1 = 5
            // characters from index 5 give "/send".
            request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
            request.head = got.substr(got.find("\r\n") + 2, head_end - got.find("\r\n") - 2);
            request.body = got.substr(head_end + 4);
        }
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            // Stored before the reply goes out, so a test that has its answer finds the request in
            // requests().
            requests_.push_back(std::move(request));
            reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                + std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_;
        }
        ::send(s, reply.data(), int(reply.size()), SEND_FLAGS);
        close_socket(s);
    }
}
