#pragma once
// Helpers shared by the tests: a worker process with its output, and a plain HTTP client that
// talks to 127.0.0.1 only.
#include "support_files.h"

#include <string>
#include <sys/types.h>
#include <vector>

// A child process with its standard output and error read through pipes.
struct child_process {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    int in_fd = -1; // its standard input, when it was started with one
    std::string out;
    std::string err;
    int exit_status = -1; // as from waitpid, once it ended
};

// Starts `program` with `args` in `cwd` (empty: this process's own); with `with_input`, its
// standard input is a pipe that the test writes to.
child_process start_child(const std::string &program, const std::vector<std::string> &args,
                          const std::string &cwd = {}, bool with_input = false);
// Writes `text` to the child's standard input.
void send_to_child(child_process &child, const std::string &text);
// Reads until `text` appears in standard output, the child ends, or the time runs out.
bool wait_for_output(child_process &child, const std::string &text, int timeout_ms = 5000);
// Reads until the child ends (bounded); true when it ended.
bool wait_for_exit(child_process &child, int timeout_ms = 5000);
void kill_child(child_process &child);

// The program, as built alongside the tests.
std::string program_executable();
// What the worker tests run as the worker: the program, or another build of it that the
// environment names in PLORIN_WORKER (the Windows one, through Wine).
std::string worker_executable();
// Starts `--serve folder 0` with a pipe on its standard input, as the window starts it, and
// returns the port it took (0 when it did not serve).
int start_worker(child_process &child, const std::string &folder);

// A loopback port that was free a moment ago.
int free_port();
// Opens a listening socket on a free port of every IPv4 interface, without any reuse option, the
// way another program would hold a port; returns the port, and the socket in `fd` to close.
int hold_a_port(int &fd);
// A TCP connection to 127.0.0.1:port; -1 when refused.
int connect_to(int port);
// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(int port);
// Waits (bounded) until nothing accepts on 127.0.0.1:port any more; true when it came to that.
// Under Wine a killed worker's socket closes a moment after the process is gone.
bool port_stops_accepting(int port, int timeout_ms = 3000);

// What the worker says when another program listens on its port: the system's text, or under
// Wine, which has no texts for most Winsock codes, the code of it.
std::string port_in_use_text();
// True when a reason says the port is taken, by another program or another worker (a worker
// holds its port for exclusive use on Windows, and a second one is then refused access).
bool says_port_is_taken(const std::string &reason);

// Sends raw bytes to 127.0.0.1:port and returns everything the server sends back until it closes
// or falls silent for `quiet_ms`.
std::string http_exchange(int port, const std::string &request, int quiet_ms = 2000);
std::string http_get(int port, const std::string &target, const std::string &extra_headers = {});
int status_of(const std::string &response);
std::string body_of(const std::string &response);
std::string header_of(const std::string &response, const std::string &name);
