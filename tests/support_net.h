#pragma once
// A plain HTTP client for the tests, over POSIX sockets or Winsock behind the same functions. It
// talks to 127.0.0.1 only.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A loopback port that was free a moment ago.
int free_port();
// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(int port);
// Waits (bounded) until nothing accepts on 127.0.0.1:port any more; true when it came to that.
// Under Wine a killed worker's socket closes a moment after the process is gone.
bool port_stops_accepting(int port, int timeout_ms = 3000);

// One connection to 127.0.0.1:port that sends a request and reads what comes back.
class loopback_client {
public:
    loopback_client(int port, const std::string &request = {});
    ~loopback_client();
    loopback_client(const loopback_client &) = delete;
    loopback_client &operator=(const loopback_client &) = delete;

    bool connected() const;
    void send(const std::string &bytes);
    // Reads until `until` has come (true), or the server closes or falls silent for `quiet_ms`
    // (then true only when nothing was awaited).
    bool read(const std::string &until, int quiet_ms);
    std::string received;

private:
    long long socket_ = -1;
};

// Sends raw bytes to 127.0.0.1:port and returns everything the server sends back until it closes
// or falls silent for `quiet_ms`.
std::string http_exchange(int port, const std::string &request, int quiet_ms = 2000);
std::string http_get(int port, const std::string &target, const std::string &extra_headers = {});
int status_of(const std::string &response);
std::string body_of(const std::string &response);
std::string header_of(const std::string &response, const std::string &name);

// A small HTTP server on 127.0.0.1 for what the program sends to other servers (a group chat's
// robot): it keeps every request whole and answers each with the answer set at the time.
struct received_request {
    std::string method, target; // "POST", "/robot/send?access_token=…"
    std::string head;           // the header lines as sent
    std::string body;
    std::string header(const std::string &name) const;
};
class loopback_receiver {
public:
    loopback_receiver();
    ~loopback_receiver();
    loopback_receiver(const loopback_receiver &) = delete;
    loopback_receiver &operator=(const loopback_receiver &) = delete;

    int port() const { return port_; }
    void answer_with(int status, const std::string &json_body);
    std::vector<received_request> requests() const;

private:
    void serve();
    long long listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<received_request> requests_;
    int status_ = 200;
    std::string answer_ = "{}";
    std::thread thread_;
};

#ifndef _WIN32
// Raw sockets for the tests that drive a connection by hand.
// A TCP connection to 127.0.0.1:port; -1 when refused.
int connect_to(int port);
// Opens a listening socket on a free port of every IPv4 interface, without any reuse option, the
// way another program would hold a port; returns the port, and the socket in `fd` to close.
int hold_a_port(int &fd);
#endif
