#pragma once
// What publishing's transfers share, whatever the protocol: the limits every request has (a
// connection within 15 s, a transfer that stalls for half a minute has failed, an overall limit
// by what it sends, an answer past its bound ends it, cancelled as soon as libcurl next asks), a
// local file read as a request's body, and libcurl's failure read as what the designer is told.
#include "app/curl_use.h"
#include "app/remote_store.h"

#include <curl/curl.h>

#include <QByteArray>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

// `sending`: the bytes the request sends, which its overall limit allows for (a transfer that
// keeps trickling, or a server that keeps answering, ends too).
void set_transfer_limits(CURL *curl, std::atomic<bool> &cancel, char *error_words, std::uint64_t sending = 0);

// libcurl's failure; its words name the host at most, never a password.
store_answer failed_transfer(CURLcode code, const char *error_words);

// A file as the body of an upload (CURLOPT_READDATA and CURLOPT_SEEKDATA).
struct file_upload {
    std::ifstream in;
    std::uint64_t size = 0;
    const std::function<void(std::uint64_t)> *sent = nullptr;
    // Refused, "无法读取文件", when the file cannot be read. `sent` hears of every piece read, and
    // must outlive the upload.
    store_answer open(const std::filesystem::path &file, const std::function<void(std::uint64_t)> &sent);
    void use(CURL *curl);
};

// What an HTTP server answered, or why nothing came.
struct http_reply {
    long status = 0;
    QByteArray body; // up to `most` bytes
    std::optional<store_answer> failed;
};

// One HTTP request on `curl` (reset first): no redirects, TLS verified against the system's
// certificates (Windows' own store there), the limits above. `prepare` adds what the caller's
// protocol needs (its login, the body).
http_reply http_exchange(CURL *curl, std::atomic<bool> &cancel, const QByteArray &url, const char *method, curl_slist *fields,
                         std::size_t most, const std::function<void(CURL *)> &prepare);
