#include "worker/find_requested.h"

#include "common/program_folder.h"
#include "worker/compression.h"
#include "worker/folder_changes.h"
#include "worker/http_fields.h"
#include "worker/listing_page.h"
#include "worker/url_path.h"
#include "worker/live_reload.h"
#include "worker/read_version.h"
#include "worker/worker_state.h"

#include <optional>

namespace fs = std::filesystem;

namespace {

// Larger pages are served as they are: the live-reload script is put in a copy made in memory.
constexpr std::uint64_t LIVE_RELOAD_LARGEST = 8 * 1024 * 1024;

served_file in_memory(std::shared_ptr<const cached_file> file)
{
    served_file served;
    served.size = file->content.size();
    served.modified = file->modified;
    served.etag = file->etag;
    served.last_modified = file->last_modified;
    served.validators = file;
    served.content = std::shared_ptr<const std::string>(file, &file->content);
    return served;
}

// A file's version, about to be served.
served_file version_of(const entry_facts &facts)
{
    served_file served;
    served.size = facts.size;
    served.modified = facts.modified;
    auto validators = std::make_shared<std::pair<std::string, std::string>>(entity_tag(facts.change_stamp, facts.size),
                                                                              http_date(facts.modified));
    served.etag = validators->first;
    served.last_modified = validators->second;
    served.validators = std::move(validators);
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
        takes_gzip_ = request.takes_gzip;
        if (worker_.live.on && *decoded == LIVE_RELOAD_EVENTS)
            return event_stream_request{};
        if (worker_.live.on && *decoded == LIVE_RELOAD_SHARED_SCRIPT)
            return reload_script{live_reload_shared_worker()};
        if (worker_.live.on && *decoded == LIVE_RELOAD_PAGE_SCRIPT)
            return reload_script{live_reload_page_script()};

        // A path that ends in "/" names a folder, never a file.
        const bool names_a_folder = decoded->ends_with('/');
        if (!names_a_folder) {
            if (std::optional<requested> kept = kept_file(*decoded))
                return std::move(*kept);
        }
        entry_facts facts;
        if (!worker_.root.open(*decoded, facts, result_.file))
            return status_page{404};
        if (facts.is_regular && !names_a_folder)
            return opened_file(*decoded, facts);
        if (!facts.is_folder) {
            result_.file = open_file();
            return status_page{404};
        }
        // Relative links in the folder's pages only work below a path that ends in "/".
        if (!path_part.ends_with('/')) {
            result_.file = open_file();
            return status_page{301, "Location", folder_location(*decoded, query)};
        }
        open_file folder = std::move(result_.file);
        for (const char *index : {"index.html", "index.htm"}) {
            const std::string page = *decoded + index;
            if (std::optional<requested> kept = kept_file(page))
                return std::move(*kept);
            if (worker_.root.open(page, facts, result_.file) && facts.is_regular)
                return opened_file(page, facts);
            result_.file = open_file();
        }
        return listing(folder, *decoded);
    }

    // The folder that was opened and checked, listed through that same handle: a folder swapped
    // for a link to elsewhere meanwhile is not what gets listed.
    requested listing(const open_file &folder, const std::string &url_path)
    {
        std::optional<listing_entries> entries = list_folder(folder);
        if (!entries) {
            // Where the system gives no handle to list by, by name below the served folder.
            entries = list_folder_by_name(worker_.root.folder() / path_from_utf8(relative_request_path(url_path).value_or("")));
        }
        if (!entries)
            return status_page{403};
        std::string page = listing_page(url_path, std::move(*entries));
        if (worker_.live.on)
            page = *with_live_reload(page);
        return folder_listing{std::move(page)};
    }

    // A small file kept a moment ago, unless it may have changed since.
    std::optional<requested> kept_file(const std::string &url_path)
    {
        std::string key = kept_key(url_path);
        std::shared_ptr<const cached_file> kept = worker_.kept.fresh(key);
        if (!kept)
            return std::nullopt;
        return with_live_reload_if_on(url_path, std::move(key), in_memory(std::move(kept)));
    }

    // The regular file just opened: a small one is read whole and kept, so that the next requests
    // for it cost no file system call; a larger one stays on disk.
    requested opened_file(const std::string &url_path, const entry_facts &facts)
    {
        // A file being written is asked for again once it has been left alone for a moment: what
        // is sent of it is one version, never a mix.
        if (const auto wait = time_to_settle(facts); wait.count() > 0)
            return not_yet(wait);
        result_.facts = facts;
        std::string key = kept_key(url_path);
        if (facts.size > FILE_CACHE_LARGEST)
            return with_live_reload_if_on(url_path, std::move(key), version_of(facts));
        version_read read = read_one_version(result_.file, facts);
        result_.file = open_file();
        if (read.outcome != read_outcome::whole)
            return not_yet(SETTLE_TIME);
        std::shared_ptr<const cached_file> kept = worker_.kept.keep(key, std::move(read.content), read.facts.modified,
                                                                    read.facts.change_stamp);
        return with_live_reload_if_on(url_path, std::move(key), in_memory(std::move(kept)));
    }

    // Asked again after `wait`; the 503 is the answer once the file has not settled for long.
    requested not_yet(std::chrono::milliseconds wait)
    {
        result_.file = open_file();
        result_.wait = wait;
        return status_page{503, "Retry-After", "1"};
    }

    // With live reload on, a page is served from a copy with the script in it: that copy is the
    // body, with its own length and validator, and one copy serves everyone who asks for that
    // version.
    requested with_live_reload_if_on(std::string_view url_path, std::string key, served_file file)
    {
        file.content_type = content_type_for(url_path);
        if (!worker_.live.on || !takes_live_reload(file.content_type) || file.size > LIVE_RELOAD_LARGEST)
            return remembered(key, std::move(file));
        if (std::shared_ptr<const std::string> page = worker_.live.pages.copy_for(key, std::string(file.etag))) {
            result_.file = open_file();
            return remembered(key, with_page(std::move(file), std::move(page)));
        }
        if (!file.content) {
            version_read read = read_one_version(result_.file, result_.facts);
            result_.file = open_file();
            if (read.outcome != read_outcome::whole)
                return not_yet(SETTLE_TIME);
            file.content = std::make_shared<const std::string>(std::move(read.content));
        }
        std::optional<std::string> page = with_live_reload(*file.content);
        if (!page)
            return remembered(key, std::move(file));
        auto shared = std::make_shared<const std::string>(std::move(*page));
        worker_.live.pages.keep(key, std::string(file.etag), shared);
        return remembered(key, with_page(std::move(file), std::move(shared)));
    }

    static served_file with_page(served_file file, std::shared_ptr<const std::string> page)
    {
        file.size = page->size();
        file.content = std::move(page);
        auto validators = std::make_shared<std::pair<std::string, std::string>>(live_reload_etag(file.etag),
                                                                                  std::string(file.last_modified));
        file.etag = validators->first;
        file.last_modified = validators->second;
        file.validators = std::move(validators);
        file.live = true;
        return file;
    }

    served_file remembered(std::string &key, served_file file)
    {
        // Asked only where the reply could be compressed.
        if (takes_gzip_ && worth_compressing(file.content_type, file.size)) {
            result_.gzip_form = worker_.gzip.kept(key, file.etag);
            file.gzip_kept = result_.gzip_form != nullptr;
            file.gzip_under_way = worker_.gzip.under_way(key, file.etag);
        }
        result_.key = std::move(key);
        return file;
    }

private:
    worker_state &worker_;
    found &result_;
    bool takes_gzip_ = false;
};

} // namespace

found find_requested(worker_state &worker, const request_target &request)
{
    found result;
    result.what = lookup(worker, result).find(request);
    return result;
}

std::string kept_key(std::string_view url_path)
{
    return relative_request_path(url_path).value_or(std::string(url_path));
}
