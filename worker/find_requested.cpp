#include "worker/find_requested.h"

#include "common/program_folder.h"
#include "worker/folder_changes.h"
#include "worker/http_util.h"
#include "worker/live_reload.h"
#include "worker/worker_state.h"

#include <optional>

namespace fs = std::filesystem;

namespace {

// Larger pages are served as they are: the live-reload script is put in a copy made in memory.
constexpr std::uint64_t LIVE_RELOAD_LARGEST = 8 * 1024 * 1024;

// The file open in `file`, from its start, into `into` (sized already); false when it could not
// be read whole.
bool read_whole(const open_file &file, std::string &into)
{
    std::size_t done = 0;
    while (done < into.size()) {
        const long long got = read_at(file.get(), done, into.data() + done, into.size() - done);
        if (got <= 0)
            return false; // the file shrank under us
        done += std::size_t(got);
    }
    return true;
}

served_file in_memory(std::shared_ptr<const cached_file> file)
{
    served_file served;
    served.size = file->content.size();
    served.modified = file->modified;
    served.etag = file->etag;
    served.last_modified = file->last_modified;
    served.content = std::shared_ptr<const std::string>(file, &file->content);
    return served;
}

class lookup {
public:
    lookup(worker_state &worker, found &result) : worker_(worker), result_(result) {}

    // What the request names: a status of its own, a listing, live reload's paths, or a file
    // (left open when the reply reads it from disk).
    requested find(const request_target &request)
    {
        if (!request.get_or_head)
            return status_page{405, "Allow", "GET, HEAD"};
        // One Host field, as the HTTP rules require of every HTTP/1.1 request and allow no more of.
        const std::optional<std::string_view> target = origin_form(request.target);
        if (request.hosts > 1 || (request.hosts == 0 && request.http11) || !target)
            return status_page{400};
        const std::size_t query_at = target->find_first_of("?#");
        const std::string_view path_part = target->substr(0, query_at);
        const std::string_view query = query_at == std::string_view::npos ? std::string_view{} : target->substr(query_at);
        const std::optional<std::string> decoded = percent_decode(path_part);
        if (!decoded || decoded->empty() || decoded->front() != '/')
            return status_page{400};
        check_root_now_and_then(worker_);
        if (worker_.live.on && *decoded == LIVE_RELOAD_EVENTS)
            return event_stream_request{};
        if (worker_.live.on && *decoded == LIVE_RELOAD_SHARED_SCRIPT)
            return shared_script{};

        if (std::optional<requested> kept = kept_file(*decoded))
            return std::move(*kept);
        entry_facts facts;
        if (!worker_.root.open(*decoded, facts, result_.file))
            return status_page{404};
        if (facts.is_regular)
            return opened_file(*decoded, facts);
        result_.file = open_file();
        if (!facts.is_folder)
            return status_page{404};
        // Relative links in the folder's pages only work below a path that ends in "/".
        if (!path_part.ends_with('/'))
            return status_page{301, "Location", folder_location(*decoded, query)};
        for (const char *index : {"index.html", "index.htm"}) {
            const std::string page = *decoded + index;
            if (std::optional<requested> kept = kept_file(page))
                return std::move(*kept);
            if (worker_.root.open(page, facts, result_.file) && facts.is_regular)
                return opened_file(page, facts);
            result_.file = open_file();
        }
        return listing(worker_.root.path() / path_from_utf8(relative_request_path(*decoded).value_or("")), *decoded);
    }

    requested listing(const fs::path &folder, const std::string &url_path)
    {
        listing_entries entries;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            entries.emplace_back(path_to_utf8(it->path().filename()), it->is_directory(type_ec));
        }
        if (ec)
            return status_page{403};
        std::string page = listing_page(url_path, std::move(entries));
        if (worker_.live.on)
            page = *with_live_reload(page);
        return folder_listing{std::move(page)};
    }

    // A small file kept a moment ago, unless it may have changed since.
    std::optional<requested> kept_file(const std::string &url_path)
    {
        std::shared_ptr<const cached_file> kept = worker_.kept.fresh(url_path);
        if (!kept)
            return std::nullopt;
        return with_live_reload_if_on(url_path, in_memory(std::move(kept)));
    }

    // The regular file just opened: a small one is read whole and kept, so that the
    // next requests for it cost no file system call; a larger one stays on disk.
    requested opened_file(const std::string &url_path, const entry_facts &facts)
    {
        if (facts.size > FILE_CACHE_LARGEST) {
            served_file served;
            served.size = facts.size;
            served.modified = facts.modified;
            served.etag = entity_tag(facts.change_stamp, facts.size);
            served.last_modified = http_date(facts.modified);
            return with_live_reload_if_on(url_path, std::move(served));
        }
        // Kept only when nothing changed it while it was read, so a kept file is one whole version;
        // a file being written is read again, a few times at most.
        entry_facts before = facts;
        std::string content;
        bool whole = false;
        for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
            content.assign(before.size, '\0');
            entry_facts after;
            if (!read_whole(result_.file, content) || !facts_of_open_file(result_.file.get(), after))
                return dropped();
            whole = after.size == before.size && after.change_stamp == before.change_stamp;
            before = after;
        }
        result_.file = open_file();
        std::shared_ptr<const cached_file> read = whole
            ? worker_.kept.keep(url_path, std::move(content), before.modified, before.change_stamp)
            : file_entry(std::move(content), before.modified, before.change_stamp);
        return with_live_reload_if_on(url_path, in_memory(std::move(read)));
    }

    // With live reload on, a page is served from a copy with the script in it: that copy is the
    // body, with its own length and validator.
    requested with_live_reload_if_on(std::string_view url_path, served_file file)
    {
        file.content_type = content_type_for(url_path);
        if (!worker_.live.on || !takes_live_reload(file.content_type) || file.size > LIVE_RELOAD_LARGEST)
            return remembered(url_path, std::move(file));
        if (!file.content) {
            auto content = std::make_shared<std::string>(std::size_t(file.size), '\0');
            if (!read_whole(result_.file, *content))
                return dropped();
            result_.file = open_file();
            file.content = std::move(content);
        }
        if (std::optional<std::string> page = with_live_reload(*file.content)) {
            file.size = page->size();
            file.content = std::make_shared<const std::string>(std::move(*page));
            file.etag = live_reload_etag(file.etag);
            file.live = true;
        }
        return remembered(url_path, std::move(file));
    }

    served_file remembered(std::string_view url_path, served_file file)
    {
        result_.key = std::string(url_path);
        result_.etag = file.etag;
        result_.size = file.size;
        return file;
    }

    // The file could not be read as it said it was: the connection is dropped without a reply.
    requested dropped()
    {
        result_.drop = true;
        return status_page{500};
    }

private:
    worker_state &worker_;
    found &result_;
};

} // namespace

found find_requested(worker_state &worker, const request_target &request)
{
    found result;
    result.what = lookup(worker, result).find(request);
    return result;
}
