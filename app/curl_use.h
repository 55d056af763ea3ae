#pragma once
// What every libcurl transfer of the program shares: libcurl started once for the process, a
// handle and a list freed with their owners, TLS verified the one way, and a server's answer kept
// up to a bound, however much it sends.
#include <QByteArray>

#include <curl/curl.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <vector>

void start_curl_once();

struct bounded_answer {
    QByteArray bytes;
    std::size_t most = 64 * 1024;
    // Past `most` the transfer ends (a server that answers without end); else the rest is let go.
    bool ends_past_most = false;
};
// A CURLOPT_WRITEFUNCTION for a bounded_answer (CURLOPT_WRITEDATA).
std::size_t keep_bounded_answer(char *data, std::size_t size, std::size_t count, void *into);

// An easy handle that goes with its owner.
struct curl_easy_free {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
using curl_easy = std::unique_ptr<CURL, curl_easy_free>;

// A list libcurl reads (request fields, commands for the server), freed with its owner.
struct curl_list {
    curl_slist *list = nullptr;
    curl_list(std::initializer_list<QByteArray> lines)
    {
        for (const QByteArray &line : lines)
            list = curl_slist_append(list, line.constData());
    }
    explicit curl_list(const std::vector<QByteArray> &lines)
    {
        for (const QByteArray &line : lines)
            list = curl_slist_append(list, line.constData());
    }
    ~curl_list() { curl_slist_free_all(list); }
    curl_list(const curl_list &) = delete;
    curl_list &operator=(const curl_list &) = delete;
};

// Bytes in memory as a request's body (a message, a small file, a listing's question): libcurl
// reads them where they are, so they must outlive the request.
void use_body(CURL *curl, const QByteArray &bytes);

// TLS verified against the system's certificates, Windows' own store there.
void verify_tls(CURL *curl);
