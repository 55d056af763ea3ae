/*
 * Runs programs as child processes for the tests and collects what they print. start_child hands
 * back the process id and the pipe ends, the wait functions move pipe data into `out` and `err`
 * through pump while they watch a deadline, and kill_child reaps the child and closes the pipes.
 * The worker helpers build on this and run either the native program or a wrapper named by an
 * environment variable, with the expected error texts chosen to fit.
 */
#include "support_process.h"

#include "common/worker_protocol.h"
#include "support_net.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

int remaining_ms(clock_type::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left < 0 ? 0 : int(left);
}

// Reads what is there from both pipes; false once both are closed.
bool pump(child_process &child, int timeout_ms)
{
    // poll ignores entries with a negative descriptor, so one closed pipe does not disturb waiting
    // on the other.
    pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
    if (child.out_fd < 0 && child.err_fd < 0)
        return false;
    // A timeout counts as still open; the callers keep their own limits.
    if (::poll(fds, 2, timeout_ms) <= 0)
        return true;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
        // A hang-up must go on to read as well: it yields the remaining data first and then 0, at
        // which the pipe is closed.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? child.out : child.err).append(buffer, size_t(n));
        } else {
            ::close(fds[i].fd);
            (i == 0 ? child.out_fd : child.err_fd) = -1;
        }
    }
    return true;
}


} // namespace

child_process start_child(const std::string &program, const std::vector<std::string> &args,
                          const std::string &cwd, bool with_input)
{
    int out[2], err[2], in[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of the started program; the copies dup2 puts on 0,
    // 1 and 2 do not carry the flag. Otherwise a child would hold the write end of its own input
    // and never see it end.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || (with_input && ::pipe2(in, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe");
    child_process child;
    child.pid = ::fork();
    if (child.pid == 0) {
        if (with_input)
            ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output that
        // the child copied from the test process.
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // With the write ends closed in this process, reading reaches its end once the child side has
    // let go of them.
    child.out_fd = out[0];
    child.err_fd = err[0];
    if (with_input) {
        ::close(in[0]);
        child.in_fd = in[1];
    }
    return child;
}

bool run_reexport(const std::vector<std::string> &args)
{
    std::vector<std::string> all{std::string(PLORIN_TESTS_SOURCE) + "/reexport.py"};
    all.insert(all.end(), args.begin(), args.end());
    child_process simulator = start_child("/usr/bin/python3", all);
    return wait_for_exit(simulator, 120000) && WIFEXITED(simulator.exit_status) && WEXITSTATUS(simulator.exit_status) == 0;
}

void send_to_child(child_process &child, const std::string &text)
{
    if (child.in_fd < 0 || ::write(child.in_fd, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("cannot write to the child");
}

// Searches all output since the start, so text that has already come counts at once. If both pipes
// close first, it returns without waiting for the deadline.
bool wait_for_output(child_process &child, const std::string &text, int timeout_ms)
{
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (child.out.find(text) == std::string::npos) {
        if (remaining_ms(deadline) == 0 || !pump(child, std::min(remaining_ms(deadline), 100)))
            return child.out.find(text) != std::string::npos;
    }
    return true;
}

// Keeps emptying the pipes while it waits, because a child blocked on a full pipe would never
// exit. After a timeout the child still runs, and ending it is left to the caller.
bool wait_for_exit(child_process &child, int timeout_ms)
{
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
            child.exit_status = status;
            // The last output may still sit in the pipes. The rounds are limited to 50 of at most
            // 20 ms, about a second, because a grandchild that holds a pipe open would keep pump
            // returning true.
            for (int i = 0; i < 50 && pump(child, 20); ++i) {
            }
            return true;
        }
        if (remaining_ms(deadline) == 0)
            return false;
        // With both pipes closed pump returns at once, so the sleep keeps this loop from spinning.
        if (!pump(child, 50))
            ::usleep(20000);
    }
}

void kill_child(child_process &child)
{
    // A status other than -1 means the child was already reaped; its process id may belong to
    // another process by now and must not be signalled.
    if (child.pid > 0 && child.exit_status == -1) {
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        child.exit_status = status;
    }
    for (int *fd : {&child.out_fd, &child.err_fd, &child.in_fd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

std::string program_executable()
{
    return PLORIN_EXE;
}

// An unset or empty variable means the native program. The functions below compare this result
// with program_executable() to tell which kind is running.
std::string worker_executable()
{
    const char *other = std::getenv("PLORIN_WORKER");
    return other && *other ? other : program_executable();
}

std::string worker_in_folder(const std::string &folder)
{
    namespace fs = std::filesystem;
    const std::string worker = worker_executable();
    if (worker == program_executable()) {
        const std::string copy = folder + "/" + fs::path(worker).filename().string();
        fs::copy_file(worker, copy, fs::copy_options::overwrite_existing);
        return copy;
    }
    // The Wine wrapper runs `exec ".../wine-run.sh" ".../Plorin_Server.exe" "$@"`: a copy of the
    // Windows program in the folder, run the same way.
    std::ifstream wrapper(worker);
    const std::string text((std::istreambuf_iterator<char>(wrapper)), std::istreambuf_iterator<char>());
    std::smatch found;
    // Group 1 is the runner script and group 2 the path of the .exe, both without their quotes.
    if (!std::regex_search(text, found, std::regex("exec \"([^\"]+)\" \"([^\"]+\\.exe)\"")))
        throw std::runtime_error("not a Wine wrapper: " + worker);
    const std::string exe = folder + "/Plorin_Server.exe", script = folder + "/wine-worker";
    fs::copy_file(found[2].str(), exe, fs::copy_options::overwrite_existing);
    std::ofstream(script) << "#!/bin/sh\nexec \"" << found[1].str() << "\" \"" << exe << "\" \"$@\"\n";
    // The stream above is a temporary, closed at the end of its statement, so the script is fully
    // written before it becomes executable.
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
    return script;
}

// Passes port 0 and returns the port the worker announces, or 0 when no announcement comes in
// time. The child is the caller's to end in both cases.
int start_worker(child_process &child, const std::string &folder)
{
    child = start_child(worker_executable(), {std::string(SERVE_FLAG), folder, "0"}, {}, true);
    if (!wait_for_output(child, "\n", 5000) || !wait_for_output(child, "prototypes directory", 5000))
        return 0;
    const auto line_end = child.out.find('\n');
    // Searching back from the line end finds the colon before the port: "serving at:
    // localhost:40123" gives 40123, not the text after "at:".
    const auto colon = child.out.rfind(':', line_end);
    return std::atoi(child.out.c_str() + colon + 1);
}

std::string port_in_use_text()
{
    return worker_executable() == program_executable() ? "Address already in use" : "Unknown error (10048)";
}

// The second wording counts only for a worker run through the wrapper.
bool says_port_is_taken(const std::string &reason)
{
    return reason.find(port_in_use_text()) != std::string::npos
        || (worker_executable() != program_executable() && reason.find("访问被拒绝") != std::string::npos);
}

