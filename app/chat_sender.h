#pragma once
// A digest's request sent with libcurl, off the window's thread: a time limit on connecting and on
// the whole exchange, TLS verified against the system's certificates (Windows' own store there),
// and what came back handed to the window's thread. Nothing of the address is ever logged.
#include "app/chat_message.h"

#include <QString>

#include <chrono>
#include <functional>

struct chat_post_result {
    long status = 0;    // the HTTP status; 0 when none came
    QByteArray body;    // what the platform answered, at most 64 KB of it
    QString failure;    // why nothing came back (the connection, TLS, the time limit)
};

// Sends it now, on this thread.
chat_post_result post_chat(const chat_request &request, std::chrono::seconds limit);
// Sends it on a thread of the pool; `done` runs on the window's thread.
void post_chat_later(chat_request request, std::function<void(chat_post_result)> done);
