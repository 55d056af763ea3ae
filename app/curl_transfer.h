#pragma once
// What publishing's transfers share, whatever the protocol: the limits every request has (a
// connection within 15 s, a transfer that stalls for half a minute has failed, cancelled as soon
// as libcurl next asks), a local file read as a request's body, and libcurl's failure read as
// what the designer is told.
#include "app/remote_store.h"

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <functional>

void set_transfer_limits(CURL *curl, std::atomic<bool> &cancel, char *error_words);

// libcurl's failure; its words name the host at most, never a password.
store_answer failed_transfer(CURLcode code, const char *error_words);

// A file as the body of an upload (CURLOPT_READDATA and CURLOPT_SEEKDATA).
struct file_upload {
    std::ifstream in;
    std::uint64_t size = 0;
    const std::function<void(std::uint64_t)> *sent = nullptr;
    // false when the file cannot be read.
    bool open(const std::filesystem::path &file);
    void use(CURL *curl);
};
