#include "worker/control_input.h"

#include <utility> // Boost 1.74 Asio uses std::exchange without including it

#include <boost/asio.hpp>

#include <array>
#include <memory>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace asio = boost::asio;

namespace {

// A line longer than this is no command; it is dropped rather than kept growing.
constexpr std::size_t LONGEST_LINE = 4096;

struct command_input {
    std::function<void(std::string_view)> command;
    std::string pending;
    bool dropping = false; // inside a line too long to be a command
    std::array<char, 4096> buffer{};
#ifdef _WIN32
    HANDLE input = nullptr;
    asio::steady_timer poll;
    command_input(asio::io_context &io, HANDLE handle) : input(handle), poll(io) {}
#else
    asio::posix::stream_descriptor input;
    command_input(asio::io_context &io, int fd) : input(io, fd) {}
#endif

    void take(const char *data, std::size_t size)
    {
        std::string_view input(data, size);
        while (!input.empty()) {
            const std::size_t end = input.find('\n');
            const std::string_view piece = input.substr(0, end);
            if (!dropping)
                pending.append(piece);
            // A line longer than any command is dropped whole, up to its line end: its tail must
            // not be taken for a command of its own.
            if (pending.size() > LONGEST_LINE) {
                pending.clear();
                dropping = true;
            }
            if (end == std::string_view::npos)
                return;
            input.remove_prefix(end + 1);
            if (!dropping) {
                std::string_view line(pending);
                if (line.ends_with('\r'))
                    line.remove_suffix(1);
                command(line);
            }
            pending.clear();
            dropping = false;
        }
    }
};

#ifdef _WIN32
// Anonymous and named pipes alike: a look every 100 ms, which costs nothing measurable and needs
// no thread of its own.
void poll_input(std::shared_ptr<command_input> input)
{
    input->poll.expires_after(std::chrono::milliseconds(100));
    input->poll.async_wait([input](const boost::system::error_code &ec) {
        if (ec)
            return;
        DWORD available = 0;
        if (!PeekNamedPipe(input->input, nullptr, 0, nullptr, &available, nullptr))
            return; // the window closed its end
        while (available > 0) {
            DWORD got = 0;
            if (!ReadFile(input->input, input->buffer.data(), DWORD(std::min<std::size_t>(available, input->buffer.size())),
                          &got, nullptr) || got == 0)
                return;
            available -= got;
            input->take(input->buffer.data(), got);
        }
        poll_input(input);
    });
}
#else
void read_input(std::shared_ptr<command_input> input)
{
    input->input.async_read_some(asio::buffer(input->buffer),
                                 [input](const boost::system::error_code &ec, std::size_t got) {
                                     if (ec)
                                         return; // the window closed its end
                                     input->take(input->buffer.data(), got);
                                     read_input(input);
                                 });
}
#endif

} // namespace

void read_commands(asio::io_context &io, std::function<void(std::string_view line)> command)
{
#ifdef _WIN32
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_PIPE)
        return;
    auto input = std::make_shared<command_input>(io, handle);
    input->command = std::move(command);
    poll_input(input);
#else
    struct stat facts {};
    if (fstat(STDIN_FILENO, &facts) != 0 || !(S_ISFIFO(facts.st_mode) || S_ISSOCK(facts.st_mode)))
        return;
    const int fd = dup(STDIN_FILENO);
    if (fd < 0)
        return;
    auto input = std::make_shared<command_input>(io, fd);
    input->command = std::move(command);
    read_input(input);
#endif
}
