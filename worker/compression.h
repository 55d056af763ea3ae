#pragma once
// gzip for the text that prototypes are made of (HTML, CSS, JavaScript, JSON, SVG...), which
// shrinks three to six times: over office Wi-Fi and phones, bytes are what a page costs. Each
// version of a file is compressed once, at the strongest level, and kept; the compression itself
// goes a slice at a time, so that one large script never holds up the other clients for long.
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Files smaller than this gain too little to be worth it.
inline constexpr std::uint64_t COMPRESS_SMALLEST = 1024;
// Larger files are compressed as they are sent, a slice at a time, and not kept: held whole in
// memory, they would crowd out the rest.
inline constexpr std::uint64_t COMPRESS_LARGEST = 32 * 1024 * 1024;
// Such a file is compressed anew for every client, so at the middle level, which costs a third of
// the strongest.
inline constexpr int STREAM_LEVEL = 6;
// Input compressed in one turn of the event loop: a few milliseconds at the strongest level.
inline constexpr std::size_t COMPRESS_SLICE = 32 * 1024;

// Text, scripts, styles, data, SVG, source maps and manifests; not images, audio, video, fonts
// or archives, which are compressed already.
bool is_compressible(std::string_view content_type);
// Whether a body of this type and size gains enough to be compressed: the one rule for files and
// listings alike.
bool worth_compressing(std::string_view content_type, std::uint64_t size);

// True when a request's Accept-Encoding takes gzip (by name or "*", with a q-value above 0).
bool accepts_gzip(std::string_view accept_encoding);

// The validator of the gzip form of a file whose own validator is `plain_etag`: a strong ETag
// never names two different bodies.
std::string gzip_etag(std::string_view plain_etag);

// gzip of `data` in one go (for generated pages).
std::string gzip_whole(std::string_view data, int level);

struct gzip_body {
    std::string content;
    std::string etag;
};

struct gzip_job;

// Someone waiting for a gzip form: told once it is made, and asked meanwhile whether they still
// wait (a client that hung up does not).
struct gzip_waiter {
    std::function<void(std::shared_ptr<const gzip_body>)> ready;
    std::function<bool()> still_waiting;
};

// The gzip forms made and kept, and the compressions under way, by file and version. Compressions
// are bounded in number and in the bytes they hold, and one that nobody waits for any more stops.
class gzip_store {
public:
    gzip_store();
    ~gzip_store();

    // The kept gzip form of a file's version (its key and plain ETag), or nothing yet.
    std::shared_ptr<const gzip_body> kept(const std::string &key, std::string_view plain_etag) const;

    // True when a compression of that version is under way (joining it costs nothing).
    bool under_way(const std::string &key, std::string_view plain_etag) const;
    // When a compression of that version is under way, `waiter` waits for it and this is true;
    // the caller then need not read the file at all.
    bool join(const std::string &key, std::string_view plain_etag, gzip_waiter waiter);

    // True when a compression of `plain_size` bytes may start now.
    bool room_for(std::uint64_t plain_size) const;

    // Starts the compression of a version whose content is `plain` (kept alive by `owner`);
    // `waiter` gets the body once made. The caller steps the job until it is finished.
    std::shared_ptr<gzip_job> start(const std::string &key, std::string_view plain_etag, std::string_view plain,
                                    std::shared_ptr<const void> owner, gzip_waiter waiter);

    // Compresses the job's next slice; true when it is over: the body kept and everyone waiting
    // told, or nobody waiting any more. False while more remains.
    bool step(gzip_job &job);

    // Drops every kept gzip form, as the worker does when the folder changes.
    void forget();

private:
    struct kept_body {
        std::string plain_etag;
        std::shared_ptr<const gzip_body> body;
    };
    std::unordered_map<std::string, kept_body> kept_;
    std::size_t bytes_ = 0;
    // By file: the job for its latest version asked for.
    std::unordered_map<std::string, std::weak_ptr<gzip_job>> under_way_;
    std::size_t jobs_ = 0;
    std::uint64_t bytes_under_way_ = 0;
    void finish(gzip_job &job);
};

// A gzip stream made as a file is read.
struct gzip_stream;
std::shared_ptr<gzip_stream> open_gzip_stream(int level);
// Compresses `input`, the rest of the file when `last`, and appends what comes out to `output`.
void feed_gzip_stream(gzip_stream &stream, std::string_view input, bool last, std::string &output);
