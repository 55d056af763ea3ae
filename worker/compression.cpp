/*
 * Makes gzip bodies, either kept and shared or produced once and handed straight back. For a kept
 * body, start registers a job and its caller calls step until that returns true; meanwhile others
 * who want the same version join its waiters. The last step ends the zlib stream, stores the body
 * by file and version, and hands it to everyone waiting. The whole-body and streaming functions
 * use the same deflater but touch no store. Nothing here takes a lock, so calls on one store must
 * not overlap.
 */
#include "worker/compression.h"

#include "worker/http_fields.h"

#include <zlib.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

namespace {

// A bound on what is kept: every script and style sheet of a few exports.
constexpr std::size_t MOST_KEPT_BYTES = 64 * 1024 * 1024;
// Compressions that run at once, and the bytes they may hold between them: one of the largest
// files that are kept, and a few small ones beside it.
constexpr std::size_t MOST_JOBS = 2;
// This comes to 36 MiB: beside a job of 32 MiB, one of 4 MiB still fits and one of 5 MiB does not.
constexpr std::uint64_t MOST_BYTES_UNDER_WAY = COMPRESS_LARGEST + 4 * 1024 * 1024;
constexpr int STRONGEST = 9;

// The result points into `storage`, so it is good only until the next call with the same string.
// Only ASCII letters are lowered, whatever the locale.
std::string_view lower_trimmed(std::string_view text, std::string &storage)
{
    text = trim_blanks(text);
    storage.assign(text);
    for (char &c : storage)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return storage;
}

// A gzip stream, deflate with its header and trailer.
struct deflater {
    z_stream stream{};
    explicit deflater(int level)
    {
        // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer
        // instead of its own.
        if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2");
    }
    ~deflater() { deflateEnd(&stream); }
    // A copy would share zlib's internal state, and both destructors would free it.
    deflater(const deflater &) = delete;
    deflater &operator=(const deflater &) = delete;

    // Compresses `input` into `output`; finishes the stream when `last`.
    void feed(std::string_view input, bool last, std::string &output)
    {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
        stream.avail_in = uInt(input.size());
        int result = Z_OK;
        do {
            const std::size_t at = output.size();
            // Room for the pending input in one pass, as a rule; the loop goes round again if
            // input is left or the stream has not reached its end.
            const std::size_t room = deflateBound(&stream, stream.avail_in) + 64;
            output.resize(at + room);
            stream.next_out = reinterpret_cast<Bytef *>(output.data() + at);
            stream.avail_out = uInt(room);
            result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            // Cuts off the room that deflate left unused. Without `last`, zlib may hold input
            // back, so a call can add nothing to the output.
            output.resize(at + room - stream.avail_out);
        } while (stream.avail_in > 0 || (last && result != Z_STREAM_END));
    }
};

} // namespace

// One compression in progress. `plain` is only a view: `owner` keeps its bytes alive until the job
// is over.
struct gzip_job {
    std::string path;
    std::string plain_etag;
    std::string_view plain;
    std::shared_ptr<const void> owner;
    std::size_t done = 0;
    deflater compressor{STRONGEST};
    std::string output;
    std::vector<gzip_waiter> waiting;
    bool over = false;
};

bool is_compressible(std::string_view content_type)
{
    // Parameters are cut off first, so "text/html; charset=utf-8" is judged as "text/html". The
    // comparison is exact, so the type must come in lower case.
    const std::string_view type = content_type.substr(0, content_type.find(';'));
    if (type.starts_with("text/"))
        return true;
    for (std::string_view known : {"application/javascript", "application/json", "application/xml",
                                   "image/svg+xml", "application/manifest+json", "application/wasm"}) {
        if (type == known)
            return true;
    }
    return false;
}

bool worth_compressing(std::string_view content_type, std::uint64_t size)
{
    return size >= COMPRESS_SMALLEST && is_compressible(content_type);
}

bool accepts_gzip(std::string_view accept_encoding)
{
    // -1 means not mentioned, which differs from a q of 0, a refusal.
    double gzip_q = -1, any_q = -1;
    std::size_t at = 0;
    std::string storage;
    while (at <= accept_encoding.size()) {
        std::size_t end = accept_encoding.find(',', at);
        if (end == std::string_view::npos)
            end = accept_encoding.size();
        const std::string_view item = accept_encoding.substr(at, end - at);
        at = end + 1;
        const std::size_t semicolon = item.find(';');
        const std::string coding(lower_trimmed(item.substr(0, semicolon), storage));
        double q = 1;
        if (semicolon != std::string_view::npos) {
            const std::string parameter(lower_trimmed(item.substr(semicolon + 1), storage));
            // A value that is no number reads as 0, and so refuses the coding.
            if (parameter.starts_with("q="))
                q = std::strtod(parameter.c_str() + 2, nullptr);
        }
        if (coding == "gzip" || coding == "x-gzip")
            gzip_q = q;
        else if (coding == "*")
            any_q = q;
    }
    // What is said of gzip by name outweighs "*": "gzip;q=0, *" is refused, while "br, *;q=0.5" is
    // accepted.
    return gzip_q > 0 || (gzip_q < 0 && any_q > 0);
}

std::string gzip_etag(std::string_view plain_etag)
{
    std::string etag(plain_etag);
    // The suffix goes inside the closing quote: "abc" becomes "abc-gzip", still a well-formed
    // ETag.
    if (etag.size() >= 2 && etag.back() == '"')
        etag.insert(etag.size() - 1, "-gzip");
    return etag;
}

std::string gzip_whole(std::string_view data, int level)
{
    deflater compressor(level);
    std::string output;
    compressor.feed(data, true, output);
    return output;
}

gzip_store::gzip_store() = default;
gzip_store::~gzip_store() = default;

std::shared_ptr<const gzip_body> gzip_store::kept(const std::string &key, std::string_view plain_etag) const
{
    const auto found = kept_.find(key);
    // A body made from another version counts as absent; it stays until a newer one replaces it or
    // everything is dropped.
    if (found == kept_.end() || found->second.plain_etag != plain_etag)
        return nullptr;
    return found->second.body;
}

bool gzip_store::under_way(const std::string &key, std::string_view plain_etag) const
{
    // The map holds weak pointers, so a job that its caller has let go of reads as not running.
    const auto found = under_way_.find(key);
    const std::shared_ptr<gzip_job> running = found == under_way_.end() ? nullptr : found->second.lock();
    return running && running->plain_etag == plain_etag && !running->over;
}

bool gzip_store::join(const std::string &key, std::string_view plain_etag, gzip_waiter waiter)
{
    const auto found = under_way_.find(key);
    const std::shared_ptr<gzip_job> running = found == under_way_.end() ? nullptr : found->second.lock();
    if (!running || running->plain_etag != plain_etag || running->over)
        return false;
    running->waiting.push_back(std::move(waiter));
    return true;
}

bool gzip_store::room_for(std::uint64_t plain_size) const
{
    // start does not check this itself, so it has to be asked first.
    return jobs_ < MOST_JOBS && bytes_under_way_ + plain_size <= MOST_BYTES_UNDER_WAY;
}

std::shared_ptr<gzip_job> gzip_store::start(const std::string &key, std::string_view plain_etag,
                                            std::string_view plain, std::shared_ptr<const void> owner, gzip_waiter waiter)
{
    auto job = std::make_shared<gzip_job>();
    job->path = key;
    job->plain_etag = std::string(plain_etag);
    job->plain = plain;
    job->owner = std::move(owner);
    job->waiting.push_back(std::move(waiter));
    // A job for an older version of the file loses its entry here, so nobody can join it any more,
    // but it still runs for those already waiting.
    under_way_[key] = job;
    ++jobs_;
    bytes_under_way_ += plain.size();
    return job;
}

void gzip_store::finish(gzip_job &job)
{
    job.over = true;
    const auto found = under_way_.find(job.path);
    // The entry may by now belong to a job for a newer version, which must stay joinable.
    if (found != under_way_.end() && (found->second.expired() || found->second.lock().get() == &job))
        under_way_.erase(found);
    --jobs_;
    bytes_under_way_ -= job.plain.size();
    job.owner.reset();
}

bool gzip_store::step(gzip_job &job)
{
    if (job.over)
        return true;
    std::erase_if(job.waiting, [](const gzip_waiter &waiter) { return !waiter.still_waiting(); });
    if (job.waiting.empty()) {
        // Everyone who asked has gone: the work would be for nobody.
        finish(job);
        job.output.clear();
        job.output.shrink_to_fit();
        return true;
    }
    // A file of 100 KiB takes four steps: three of 32 KiB and one of 4 KiB. An empty one is
    // finished in its first step, with a slice of 0 bytes.
    const std::size_t slice = std::min(COMPRESS_SLICE, job.plain.size() - job.done);
    const bool last = job.done + slice == job.plain.size();
    job.compressor.feed(job.plain.substr(job.done, slice), last, job.output);
    job.done += slice;
    if (!last)
        return false;
    auto body = std::make_shared<gzip_body>();
    body->content = std::move(job.output);
    body->etag = gzip_etag(job.plain_etag);
    // Everything kept is dropped at once rather than the oldest first. Clients still being sent a
    // dropped body hold their own reference to it.
    if (bytes_ + body->content.size() > MOST_KEPT_BYTES)
        forget();
    kept_body &slot = kept_[job.path];
    // The body of an earlier version leaves the count before its replacement is added.
    if (slot.body)
        bytes_ -= slot.body->content.size();
    slot = {job.plain_etag, body};
    bytes_ += body->content.size();
    // Comes before the waiters are told: once the job is over, join refuses it, so a callback
    // cannot add to the list being walked.
    finish(job);
    for (auto &waiter : job.waiting)
        waiter.ready(body);
    job.waiting.clear();
    return true;
}

void gzip_store::forget()
{
    // Jobs under way are untouched, and their bodies are kept when they finish.
    kept_.clear();
    bytes_ = 0;
}

struct gzip_stream {
    deflater compressor;
    explicit gzip_stream(int level) : compressor(level) {}
};

std::shared_ptr<gzip_stream> open_gzip_stream(int level)
{
    return std::make_shared<gzip_stream>(level);
}

void feed_gzip_stream(gzip_stream &stream, std::string_view input, bool last, std::string &output)
{
    stream.compressor.feed(input, last, output);
}
