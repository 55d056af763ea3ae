#include "worker/find_requested.h"

#include "common/program_folder.h"
#include "worker/compression.h"
#include "worker/folder_changes.h"
#include "worker/http_fields.h"
#include "worker/listing_page.h"
#include "worker/url_path.h"
#include "worker/page_additions.h"
#include "worker/review.h"
#include "worker/version_views.h"
#include "worker/read_version.h"
#include "worker/worker_state.h"

#include <optional>

namespace fs = std::filesystem;

namespace {

// Larger pages are served as they are: the additions are put in a copy made in memory.
constexpr std::uint64_t ADDITIONS_LARGEST = 8 * 1024 * 1024;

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
    std::variant<requested, handed_request> find(const request_target &request)
    {
        // One Host field, as the HTTP rules require of every HTTP/1.1 request and allow no more of.
        const std::optional<std::string_view> target = origin_form(request.target);
        if (request.hosts > 1 || (request.hosts == 0 && request.http11) || !target)
            return request.get_or_head ? requested(status_page{400}) : not_allowed();
        const std::size_t query_at = target->find_first_of("?#");
        const std::string_view path_part = target->substr(0, query_at);
        const std::string_view query = query_at == std::string_view::npos ? std::string_view{} : target->substr(query_at);
        const std::optional<std::string> decoded = percent_decode(path_part);
        // Review's and the versions' paths take POST too; everywhere else, and while they are off,
        // only GET and HEAD.
        if (decoded && (request.get_or_head || request.post)) {
            const bool review = worker_.review.on && is_review_path(*decoded);
            if (review || (worker_.versions.on && is_versions_view_path(*decoded))) {
                // The query: after a "?", up to a fragment.
                const std::string_view asked = query.starts_with('?') ? query.substr(1, query.find('#') - 1) : std::string_view();
                return handed_request{review ? handed_request::to::review : handed_request::to::versions, *decoded, std::string(asked)};
            }
        }
        if (!request.get_or_head)
            return not_allowed();
        if (!decoded || decoded->empty() || decoded->front() != '/')
            return status_page{400};
        check_root_now_and_then(worker_);
        takes_gzip_ = request.takes_gzip;
        if (worker_.additions() != 0 && *decoded == EVENTS_PATH)
            return event_stream_request{};
        if (const std::optional<addition_script> script = script_at(*decoded, worker_.additions()))
            return page_script{script->text, script->etag};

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
        if (const page_additions which = made_page_additions(worker_.additions()))
            page = *with_additions(page, which);
        return folder_listing{std::move(page)};
    }

    // A small file kept a moment ago, unless it may have changed since.
    std::optional<requested> kept_file(const std::string &url_path)
    {
        std::string key = kept_key(url_path);
        std::shared_ptr<const cached_file> kept = worker_.kept.fresh(key);
        if (!kept)
            return std::nullopt;
        return with_additions_if_on(url_path, std::move(key), in_memory(std::move(kept)));
    }

    // The regular file just opened: a small one is read whole and kept, so that the next requests
    // for it cost no file system call; a larger one stays on disk.
    requested opened_file(const std::string &url_path, const entry_facts &opened)
    {
        // A file being written is asked for again once it has been left alone for a moment: what
        // is sent of it is one version, never a mix. Its facts are read once no write of it is
        // under way, however long its writer was held up.
        entry_facts facts = opened;
        wait_for_write_under_way(result_.file.get());
        if (!facts_of_open_file(result_.file.get(), facts))
            return not_yet(SETTLE_TIME);
        if (const auto wait = time_to_settle(facts); wait.count() > 0)
            return not_yet(wait);
        result_.facts = facts;
        std::string key = kept_key(url_path);
        if (facts.size > FILE_CACHE_LARGEST)
            return with_additions_if_on(url_path, std::move(key), version_of(facts));
        version_read read = read_one_version(result_.file, facts);
        result_.file = open_file();
        if (read.outcome != read_outcome::whole)
            return not_yet(SETTLE_TIME);
        std::shared_ptr<const cached_file> kept = worker_.kept.keep(key, std::move(read.content), read.facts.modified,
                                                                    read.facts.change_stamp);
        return with_additions_if_on(url_path, std::move(key), in_memory(std::move(kept)));
    }

    // Asked again after `wait`; the 503 is the answer once the file has not settled for long.
    requested not_yet(std::chrono::milliseconds wait)
    {
        result_.file = open_file();
        result_.wait = wait;
        return status_page{503, "Retry-After", "1"};
    }

    // With additions on, a page is served from a copy with them in it: that copy is the body,
    // with its own length and validator, and one copy serves everyone who asks for that version.
    requested with_additions_if_on(std::string_view url_path, std::string key, served_file file)
    {
        file.content_type = content_type_for(url_path);
        const page_additions which = worker_.additions();
        if (which == 0 || !takes_additions(file.content_type) || file.size > ADDITIONS_LARGEST)
            return remembered(key, std::move(file));
        if (std::shared_ptr<const std::string> page = worker_.pages.copy_for(key, std::string(file.etag), which)) {
            result_.file = open_file();
            return remembered(key, with_page(std::move(file), std::move(page), which));
        }
        if (!file.content) {
            version_read read = read_one_version(result_.file, result_.facts);
            result_.file = open_file();
            if (read.outcome != read_outcome::whole)
                return not_yet(SETTLE_TIME);
            file.content = std::make_shared<const std::string>(std::move(read.content));
        }
        std::optional<std::string> page = with_additions(*file.content, which);
        if (!page)
            return remembered(key, std::move(file));
        auto shared = std::make_shared<const std::string>(std::move(*page));
        worker_.pages.keep(key, std::string(file.etag), which, shared);
        return remembered(key, with_page(std::move(file), std::move(shared), which));
    }

    static served_file with_page(served_file file, std::shared_ptr<const std::string> page, page_additions which)
    {
        file.size = page->size();
        file.content = std::move(page);
        auto validators = std::make_shared<std::pair<std::string, std::string>>(additions_etag(file.etag, which),
                                                                                  std::string(file.last_modified));
        file.etag = validators->first;
        file.last_modified = validators->second;
        file.validators = std::move(validators);
        file.added = true;
        return file;
    }

    static status_page not_allowed() { return status_page{405, "Allow", "GET, HEAD"}; }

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
    std::variant<requested, handed_request> named = lookup(worker, result).find(request);
    if (handed_request *handed = std::get_if<handed_request>(&named))
        result.handed = std::move(*handed);
    else
        result.what = std::move(std::get<requested>(named));
    return result;
}

std::string kept_key(std::string_view url_path)
{
    return relative_request_path(url_path).value_or(std::string(url_path));
}
