#pragma once
// What the worker tells the window on its standard output (answers to commands) and standard
// error (the request log). A window that does not read them must not stop the serving: the text
// waits in a bounded queue that a thread of its own writes out as the pipe takes it, and past the
// bound the oldest is dropped.
#include <cstdio>
#include <memory>
#include <string>

class line_writer {
public:
    explicit line_writer(std::FILE *to);
    line_writer(const line_writer &) = delete;
    line_writer &operator=(const line_writer &) = delete;
    ~line_writer();

    // Queues `text` (whole lines, with their line ends) and returns at once.
    void write(std::string text);

private:
    struct queue;
    // Shared with the writing thread, which may outlive this (stuck in a write nobody reads).
    std::shared_ptr<queue> queue_;
};
