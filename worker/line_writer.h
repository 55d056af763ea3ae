#pragma once
// What the worker tells the window on its standard output (answers to commands) and standard
// error (the request log). A window that does not read them must not stop the serving: what the
// pipe does not take at once waits in a bounded queue and goes out as the pipe takes it (past the
// bound the oldest is dropped). On POSIX systems the event loop writes it out, so the worker
// stays one thread; on Windows, whose anonymous pipes cannot be written without blocking, a
// thread of its own does.
#include <cstdio>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

class line_writer {
public:
    line_writer(boost::asio::io_context &io, std::FILE *to);
    line_writer(const line_writer &) = delete;
    line_writer &operator=(const line_writer &) = delete;
    ~line_writer();

    // Queues `text` (whole lines, with their line ends) and returns at once.
    void write(std::string text);

    struct queue;

private:
    // Shared with whatever writes it out, which may outlive this.
    std::shared_ptr<queue> queue_;
};
