#pragma once
// Child processes for the tests (POSIX): the worker or the whole program started with pipes on
// its standard streams, read until a text comes or it ends.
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

// Runs the tests' re-export simulator (tests/reexport.py) with `args` ("make", FOLDER, …) and
// waits for it: true when it did what it was asked.
bool run_reexport(const std::vector<std::string> &args);

// The program, as built alongside the tests.
std::string program_executable();
// What the worker tests run as the worker: the program, or another build of it that the
// environment names in PLORIN_WORKER (the Windows one, through Wine).
std::string worker_executable();
// The worker program copied into `folder`, which becomes its program folder, where it keeps its
// remark database; under Wine, a wrapper that runs a copy of the Windows program there.
std::string worker_in_folder(const std::string &folder);
// Starts `--serve folder 0` with a pipe on its standard input, as the window starts it, and
// returns the port it took (0 when it did not serve).
int start_worker(child_process &child, const std::string &folder);

// What the worker says when another program listens on its port: the system's text, or under
// Wine, which has no texts for most Winsock codes, the code of it.
std::string port_in_use_text();
// True when a reason says the port is taken, by another program or another worker (a worker
// holds its port for exclusive use on Windows, and a second one is then refused access).
bool says_port_is_taken(const std::string &reason);

