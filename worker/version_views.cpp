/*
 * Answers requests about the kept versions of the served folder: a version's files, JSON lists of
 * versions and changes, a page's notice, and the small pages whose script draws the rest.
 * answer_versions_view sorts a request on the event loop and copies what it needs out of the
 * worker there. Questions for the store go through ask to the reader's thread, and their answer
 * comes back to done on the event loop. The store and version_memory are used on the reader's
 * thread only, so no lock is taken. Ids name versions in requests; inside, a version is mostly its
 * position from 1, with 0 for none.
 */
#include "worker/version_views.h"

#include "common/json_text.h"
#include "common/program_folder.h"
#include "common/remark_store.h"
#include "common/version_changes.h"
#include "worker/event_stream.h"
#include "worker/http_fields.h"
#include "worker/listing_page.h"
#include "worker/page_additions.h"
#include "worker/page_scripts.h"
#include "worker/url_path.h"
#include "worker/worker_state.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>

using nlohmann::json;

// What the reader's thread remembers between questions: what files name, what pages were seen
// to load, and the changes between versions already worked out.
struct version_memory {
    // Passed to changes_between on each comparison, so what it learnt of files' references serves
    // the next one.
    references_cache references;
    // By page, the set of paths it was seen to load, both as URL paths with their leading slash.
    // Growth here empties changes, whose results were worked out from it.
    seen_loads loads;
    // The sum of the sizes of the sets in loads, kept by hand so the bound needs no walk over
    // them. Whatever adds to or clears loads must change it too.
    std::size_t loads_remembered = 0;
    // By both versions' id and time: an id may be given again after its version was deleted, or
    // by a database that replaced the one before.
    std::map<std::array<std::int64_t, 4>, std::shared_ptr<const version_changes>> changes;
};

namespace {

// What is remembered of what pages load, at most.
constexpr std::size_t MOST_PAGES_SEEN = 5000;
// Applied twice: to the list taken from one request, and to the set a page gathers over many
// requests.
constexpr std::size_t MOST_LOADS_A_PAGE = 500;
// Counted over the pages together; it bites long before the two bounds above would, as 5000 pages
// of 500 loads would be 2,500,000.
constexpr std::size_t MOST_LOADS_REMEMBERED = 50000;
// Reaching this empties the whole cache rather than dropping one entry.
constexpr std::size_t MOST_CHANGES_KEPT = 64;

// The JSON answers' one form for an error: an object whose "error" is text to show the reader.
json_answer failed(unsigned status, std::string_view why)
{
    return json_answer(status, json_text(json{{"error", why}}));
}

// For answers that come with no open file: the file and facts of the result stay as they are by
// default.
found answer_of(requested what)
{
    found result;
    result.what = std::move(what);
    return result;
}

// The whole text must be a positive decimal number that fits. "12" gives 12; "", "12a", "+12",
// "0", "-3" and a number too large for 64 bits give nothing. The end pointer is compared because
// from_chars stops without an error at the first character it cannot use.
std::optional<std::int64_t> number_in(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

// Takes only a JSON integer above zero: 7 is taken, while 7.0, "7" and null are not. An unsigned
// value too large for the signed type turns negative in the conversion and is refused by the same
// test.
std::optional<std::int64_t> number_in_json(const json &value)
{
    if (value.is_number_integer() && value.get<std::int64_t>() > 0)
        return value.get<std::int64_t>();
    return std::nullopt;
}

// The page the changes and compare views are: their script makes the rest.
std::string view_page(std::string_view title)
{
    // The title goes into the markup as it is, so callers must pass fixed text or escape it first.
    return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>"
           + std::string(title) + "</title></head><body><script src=\"" + std::string(HISTORY_SCRIPT_PATH)
           + "\"></script></body></html>";
}

const page_script &history_page_script()
{
    // Both statics are made on the first call and live as long as the process, so the tag is
    // worked out once. The tag comes first because the script's entry is built from it.
    static const std::string etag = script_etag(history_script());
    static const page_script script{history_script(), etag};
    return script;
}

// The position of a version among the folder's (1 for the first kept), or 0 for none of them.
std::size_t number_of(const std::vector<kept_version> &versions, std::int64_t id)
{
    // Positions are counted anew from each list read. With ids 4, 7 and 9, id 7 is number 2; once
    // 4 is deleted it is number 1. Only ids are therefore fit to be remembered between requests.
    for (std::size_t i = 0; i < versions.size(); ++i)
        if (versions[i].id == id)
            return i + 1;
    return 0;
}

// The number must lie between 1 and the list's size, as it is used as an index without a check; a
// 0 from number_of has to be turned away before this.
json version_json(const std::vector<kept_version> &versions, std::size_t number)
{
    const kept_version &v = versions[number - 1];
    return {{"id", v.id}, {"number", number}, {"created", v.created_ms}, {"name", v.name}};
}

// What changed between two versions of the folder, worked out once (on the reader's thread).
std::shared_ptr<const version_changes> changes_of(version_store &store, version_memory &memory, const kept_version &since,
                                                  const kept_version &to)
{
    const std::array<std::int64_t, 4> key{since.id, since.created_ms, to.id, to.created_ms};
    if (const auto known = memory.changes.find(key); known != memory.changes.end())
        return known->second;
    const store_result<std::vector<kept_file>> before = store.files_of(since.id);
    const store_result<std::vector<kept_file>> after = store.files_of(to.id);
    // A failed read returns null and is not remembered, so the next question tries the store
    // again.
    if (!std::holds_alternative<std::vector<kept_file>>(before) || !std::holds_alternative<std::vector<kept_file>>(after))
        return nullptr;
    const content_reader read = [&store](const kept_file &file) { return store.content_of(file, LARGEST_READ_FOR_REFERENCES); };
    auto made = std::make_shared<const version_changes>(changes_between(std::get<std::vector<kept_file>>(before),
                                                                        std::get<std::vector<kept_file>>(after),
                                                                        memory.references, read, memory.loads));
    // Results already handed out survive the clearing, since each holder shares ownership of its
    // own.
    if (memory.changes.size() >= MOST_CHANGES_KEPT)
        memory.changes.clear();
    memory.changes.emplace(key, made);
    return made;
}

// Starts as an explicit array so that no pages come out as [] and not as null, which a default
// json value would give.
json pages_json(const std::vector<changed_page> &pages)
{
    json list = json::array();
    for (const changed_page &page : pages)
        list.push_back({{"path", page.path}, {"title", page.title}});
    return list;
}

// Here "shared" is the list of shared files with the pages they touch; the notice's answer uses
// the same name for their count.
json changes_json(const version_changes &changes)
{
    json shared = json::array();
    for (const shared_change &change : changes.shared)
        shared.push_back({{"path", change.path}, {"pages", change.pages}, {"touched", pages_json(change.touched)}});
    return {{"changed", pages_json(changes.changed)}, {"added", pages_json(changes.added)},
            {"removed", pages_json(changes.removed)}, {"shared", shared}, {"others", changes.others},
            {"pages", changes.pages_touched}, {"own", changes.own_pages}, {"shared_pages", changes.shared_pages},
            {"summary", changes_summary(changes)}};
}

// Asks the reader's thread; what it answers goes to `done` on the event loop.
void ask(worker_state &worker, std::function<found(version_store &, version_memory &)> question, std::function<void(found)> done)
{
    // The job captures the memory and not the worker, so nothing of the worker's state is touched
    // from the reader's thread.
    worker.versions.reader.ask([question = std::move(question), done = std::move(done),
                                memory = worker.versions.memory](version_store *store, const store_failure &) mutable {
        // Without a store the question is never run, so questions may take their store as present.
        found answer = store ? question(*store, *memory) : answer_of(failed(503, "无法读取历史版本"));
        // std::function needs a callable that can be copied, so the answer is held through a
        // shared pointer and the file it may hold open need not be copyable. The answer and done
        // are moved out when it runs, so it is good for one run.
        return std::function<void()>([done = std::move(done), answer = std::make_shared<found>(std::move(answer))]() mutable {
            done(std::move(*answer));
        });
    });
}

// Nothing means the store could not be read; an empty list means it was read and holds no
// versions. Callers answer the two differently.
std::optional<std::vector<kept_version>> versions_of(version_store &store, const std::string &folder)
{
    store_result<std::vector<kept_version>> read = store.versions(folder);
    if (auto *versions = std::get_if<std::vector<kept_version>>(&read))
        return std::move(*versions);
    return std::nullopt;
}

// A version's file opened as any file is; its content's hash is its validator, as a version
// never changes.
found opened_version_file(const kept_file &file, const std::filesystem::path &content)
{
    found result;
    // The store may name content whose file cannot be opened; that is answered as not found.
    if (!open_own_file(content, result.facts, result.file))
        return answer_of(status_page{404});
    served_file served;
    // The type comes from the path the file had in the version, since the content is opened under
    // its object's name.
    served.content_type = content_type_for(file.path);
    served.size = result.facts.size;
    served.modified = result.facts.modified;
    // One shared pair owns both strings and travels with the answer, so whatever refers to them
    // stays valid after this function returns. An object name shorter than 40 characters is used
    // whole.
    auto validators = std::make_shared<std::pair<std::string, std::string>>("\"" + file.object.substr(0, 40) + "\"",
                                                                            http_date(result.facts.modified));
    served.etag = validators->first;
    served.last_modified = validators->second;
    served.validators = std::move(validators);
    // Made from the content and not from the version or path, so the same content in two versions
    // has the same key.
    result.key = "version:" + file.object;
    result.what = std::move(served);
    return result;
}

// The time a version was kept, as the designer's clock reads it: "12月17日 10:30".
std::string kept_time_text(std::int64_t ms)
{
    // Milliseconds are cut to whole seconds: 90500 becomes 90.
    const std::time_t seconds = std::time_t(ms / 1000);
    std::tm local{};
#ifdef _WIN32
    // The two platforms' functions take their arguments in opposite order: the result first here,
    // the time first in the other.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[64];
    // tm_mon counts from 0, so December is 11 and needs the 1 added.
    std::snprintf(text, sizeof text, "%d月%d日 %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

// A version opened at its address: a bar that says which version it is, over the version's own
// entry page in a frame, whose bytes stay the export's own.
found version_front(const std::vector<kept_version> &versions, std::size_t number, const std::string &entry)
{
    const kept_version &v = versions[number - 1];
    const bool newest = number == versions.size();
    // Escaped once here, because the name is put into the title, the bar and the frame's attribute
    // below.
    const std::string name = "第 " + std::to_string(number) + " 版" + (v.name.empty() ? std::string() : " · " + html_escape(v.name));
    // The frame's address is relative, so it needs the page's own address to end in a slash: from
    // versions/7/ it leads to versions/7/index.html. That request names a file, so it gets the
    // bare page and not another bar around a frame.
    const std::string page =
        "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" + name + (newest ? "" : "（旧版本）") + "</title>"
        "<style>html, body { margin: 0; height: 100%; } body { display: flex; flex-direction: column; }"
        " .bar { padding: 6px 12px; background: #fff3bf; color: #5c3c00; font: 14px/1.5 system-ui, \"PingFang SC\", \"Microsoft YaHei\", sans-serif; }"
        " .bar a { color: #1c5fa8; margin-left: 8px; } iframe { flex: 1; width: 100%; border: 0; }</style></head>"
        "<body><div class=\"bar\">" + std::string(newest ? "保留的最新版本：" : "这是旧版本：") + name + " · " + kept_time_text(v.created_ms)
        + "<a href=\"/\" target=\"_top\">打开最新的</a></div><iframe src=\"" + html_escape(percent_encode(entry)) + "\" title=\"" + name
        + "\"></iframe></body></html>";
    return answer_of(folder_listing{page});
}

// What a version holds at `relative` ("sub/page.html", "sub/" for a folder): its file, a folder's
// index page, its listing, or a redirect to a folder's slash. Asked of the store each time, so
// that a version deleted is gone at once, and a database replaced answers for itself.
found version_entry(version_store &store, std::int64_t id, const std::string &relative, const std::string &location,
                    const std::string &url_path)
{
    // The slash at the end is what tells a folder from a file here; the caller must keep it.
    const bool folder = relative.empty() || relative.ends_with('/');
    std::vector<std::string> tried;
    if (folder) {
        for (const char *index : {"index.html", "index.htm"})
            tried.push_back(relative + index);
        // start.html counts as an entry page only at the top of a version, and only after the two
        // index names.
        if (relative.empty())
            tried.push_back("start.html");
    } else {
        tried.push_back(relative);
    }
    for (const std::string &path : tried) {
        // A failed read ends the search with an error; going on to the next name could show a
        // listing for a folder that has an index page.
        store_result<std::optional<kept_file>> file = store.file_in(id, path);
        if (std::holds_alternative<store_failure>(file))
            return answer_of(failed(503, "无法读取历史版本"));
        if (const std::optional<kept_file> &kept = std::get<std::optional<kept_file>>(file))
            return opened_version_file(*kept, store.object_file(kept->object));
    }
    // A path that is no file may still be a folder asked for without its slash. For "sub" the
    // members of "sub/" are asked for: if there are some, the browser is redirected to the address
    // with the slash, and if there are none, the answer is 404.
    store_result<std::vector<std::string>> members = store.members_in(id, folder ? relative : relative + "/");
    if (std::holds_alternative<store_failure>(members))
        return answer_of(failed(503, "无法读取历史版本"));
    const std::vector<std::string> &names = std::get<std::vector<std::string>>(members);
    if (names.empty())
        return answer_of(status_page{404});
    // A folder's path without its slash, as on the served folder, so that relative links work.
    if (!folder)
        return answer_of(status_page{301, "Location", location});
    listing_entries entries;
    // A member ending in "/" is a subfolder: "img/" is listed as "img" with the folder mark set.
    for (const std::string &name : names)
        entries.emplace_back(name.ends_with('/') ? name.substr(0, name.size() - 1) : name, name.ends_with('/'));
    return answer_of(folder_listing{listing_page(url_path, std::move(entries))});
}

void serve_version_file(worker_state &worker, const handed_call &call, std::function<void(found)> done)
{
    // For versions/7/a.html the rest is "7/a.html", the slash is at 1 and the id is 7. With no
    // slash the whole rest is read as the id.
    const std::string_view rest = std::string_view(call.path).substr(VERSIONS_PATH.size());
    const std::size_t slash = rest.find('/');
    const std::optional<std::int64_t> id = number_in(rest.substr(0, slash));
    if (!id) {
        done(answer_of(status_page{404}));
        return;
    }
    // Relative links in a version's pages only work below a path that ends in "/".
    const std::string location = folder_location(call.path, call.query.empty() ? "" : "?" + call.query);
    // Only the form of the id has been checked here; whether the version exists is asked after the
    // redirect, when the browser comes back with the slash.
    if (slash == std::string_view::npos) {
        done(answer_of(status_page{301, "Location", location}));
        return;
    }
    std::optional<std::string> relative = relative_request_path(rest.substr(slash));
    if (!relative) {
        done(answer_of(status_page{404}));
        return;
    }
    // Puts back the slash that version_entry reads as a folder, so "/sub/" is passed on as "sub/".
    // The empty path stays empty, as it stands for the version itself.
    if (!relative->empty() && call.path.ends_with('/'))
        *relative += '/';
    // The captures are copies because the question runs later on another thread, when the call may
    // be gone.
    ask(worker,
        [folder = remark_folder_key(worker.root.folder()), id = *id, relative = *relative, location, url_path = call.path](
            version_store &store, version_memory &) {
            // The lookups below go by id alone, so this is the step that ties the id to the served
            // folder; the id of another folder's version gets 404.
            const store_result<bool> known = store.has_version(folder, id);
            if (std::holds_alternative<store_failure>(known))
                return answer_of(failed(503, "无法读取历史版本"));
            if (!std::get<bool>(known))
                return answer_of(status_page{404});
            // Its address itself: which version it is, over its entry page.
            if (relative.empty()) {
                const std::optional<std::vector<kept_version>> versions = versions_of(store, folder);
                // The same names in the same order as version_entry tries at the top. If none is
                // found or a read fails, that function goes on to give the listing or the error.
                for (const char *entry : {"index.html", "index.htm", "start.html"}) {
                    store_result<std::optional<kept_file>> file = store.file_in(id, entry);
                    if (versions && std::holds_alternative<std::optional<kept_file>>(file) && std::get<std::optional<kept_file>>(file))
                        return version_front(*versions, number_of(*versions, id), entry);
                }
            }
            return version_entry(store, id, relative, location, url_path);
        },
        std::move(done));
}

// GET versions.json: every version kept of the folder, oldest first.
found versions_list(version_store &store, const std::string &folder)
{
    const std::optional<std::vector<kept_version>> versions = versions_of(store, folder);
    if (!versions)
        return answer_of(failed(503, "无法读取历史版本"));
    json list = json::array();
    for (std::size_t n = 1; n <= versions->size(); ++n)
        list.push_back(version_json(*versions, n));
    return answer_of(json_answer(200, json_text(json{{"versions", list}})));
}

// GET changes.json?since=ID[&to=ID]: what changed from one version to another (the newest unless named).
found changes_list(version_store &store, version_memory &memory, const std::string &folder, std::optional<std::int64_t> since,
                   std::optional<std::int64_t> to)
{
    const std::optional<std::vector<kept_version>> versions = versions_of(store, folder);
    if (!versions)
        return answer_of(failed(503, "无法读取历史版本"));
    // Needed before the positions are worked out: with no versions there is no newest to fall back
    // on, and back() below would have nothing to return.
    if (versions->empty())
        return answer_of(failed(404, "还没有保留的版本"));
    // With ids 4, 7 and 9, since=4 alone compares numbers 1 and 3. An id that is not in the list
    // gives 0 and so 404. The order of the two is not checked: a since later than to compares
    // backwards.
    const std::size_t from_number = since ? number_of(*versions, *since) : 0;
    const std::size_t to_number = to ? number_of(*versions, *to) : versions->size();
    if (from_number == 0 || to_number == 0)
        return answer_of(failed(404, "没有这个版本"));
    const std::shared_ptr<const version_changes> changes = changes_of(store, memory, (*versions)[from_number - 1],
                                                                      (*versions)[to_number - 1]);
    if (!changes)
        return answer_of(failed(503, "无法读取历史版本"));
    json body = changes_json(*changes);
    body["since"] = version_json(*versions, from_number);
    body["to"] = version_json(*versions, to_number);
    // Given even when "to" names an older version, so the reader of the answer can tell the two
    // apart.
    body["newest"] = versions->back().id;
    return answer_of(json_answer(200, json_text(body)));
}

// What a page's notice asks: the newest version, and how many pages changed since the version
// this colleague last looked at (the browser's word, else the invitation's record).
struct notice_question {
    std::string folder;
    std::optional<std::int64_t> browser_saw;
    std::optional<std::int64_t> person_looked;
    std::optional<std::int64_t> person_visited_ms;
    // Empty unless the page named is one of the served folder's known files; then loads is empty
    // too and nothing is remembered.
    std::string page;
    std::vector<std::string> loads;
};

void remember_loads(version_memory &memory, const std::string &page, const std::vector<std::string> &loads)
{
    if (page.empty() || loads.empty())
        return;
    // At the bound a new page is not taken in, but pages already known may still gather loads.
    if (memory.loads.size() >= MOST_PAGES_SEEN && !memory.loads.count(page))
        return;
    // Past the bound of all pages' loads together, what was remembered goes and is learnt again.
    if (memory.loads_remembered + loads.size() > MOST_LOADS_REMEMBERED) {
        // The test counts the paths sent as if all were new, so 49,800 remembered and 300 sent
        // clears everything, even if some were known. The set and its counter must go together.
        memory.loads.clear();
        memory.loads_remembered = 0;
    }
    std::set<std::string> &known = memory.loads[page];
    bool grew = false;
    // The size is tested before the insert, so a full set is left alone, and the counter rises
    // only for paths that were not there yet.
    for (const std::string &path : loads)
        if (known.size() < MOST_LOADS_A_PAGE && known.insert(path).second) {
            grew = true;
            ++memory.loads_remembered;
        }
    // What a page loads decides which of its changes are its own: worked out anew.
    if (grew)
        memory.changes.clear();
}

found notice(version_store &store, version_memory &memory, const notice_question &asked)
{
    // Comes before the comparison below, because new loads empty the cached changes and the counts
    // should rest on them.
    remember_loads(memory, asked.page, asked.loads);
    const std::optional<std::vector<kept_version>> versions = versions_of(store, asked.folder);
    if (!versions)
        return answer_of(failed(503, "无法读取历史版本"));
    if (versions->empty())
        return answer_of(json_answer(200, json_text(json{{"current", nullptr}})));
    // A position, not an id. The browser's version is tried first; one that has since been deleted
    // gives 0, and the next candidate gets its turn.
    std::size_t since = 0;
    for (const std::optional<std::int64_t> &candidate : {asked.browser_saw, asked.person_looked})
        if (!since && candidate)
            since = number_of(*versions, *candidate);
    if (!since && asked.person_visited_ms) {
        // Walks from the newest back to the first version kept no later than the visit. With
        // versions kept at 100, 200 and 300 and a visit at 250, it settles on number 2. A visit
        // before them all leaves 0, and "since" stays null.
        for (std::size_t n = versions->size(); n > 0 && !since; --n)
            if ((*versions)[n - 1].created_ms <= *asked.person_visited_ms)
                since = n;
    }
    json body{{"current", versions->back().id}, {"number", versions->size()}, {"since", nullptr}, {"pages", 0},
              {"own", 0},                  {"shared", 0},                {"shared_pages", 0}};
    if (since) {
        body["since"] = (*versions)[since - 1].id;
        // Someone who has seen the newest version gets the zeros set above, without a comparison.
        // If the comparison fails the zeros stay as well, and "summary" is left out.
        if (since < versions->size()) {
            if (const auto changes = changes_of(store, memory, (*versions)[since - 1], versions->back())) {
                body["pages"] = changes->pages_touched;
                body["own"] = changes->own_pages;
                body["shared"] = changes->shared.size();
                body["shared_pages"] = changes->shared_pages;
                body["summary"] = changes_summary(*changes);
            }
        }
    }
    return answer_of(json_answer(200, json_text(body)));
}

bool from_this_server(const handed_call &call)
{
    return call.origin.empty() || call.origin == "http://" + call.host;
}

} // namespace

// version_memory is only declared in the header, so code elsewhere gets one through this function.
std::shared_ptr<version_memory> new_version_memory()
{
    return std::make_shared<version_memory>();
}

// Only the versions folder is matched by its beginning; the other addresses must match whole.
bool is_versions_view_path(std::string_view decoded_path)
{
    return decoded_path.starts_with(VERSIONS_PATH) || decoded_path == VERSIONS_LIST_PATH || decoded_path == CHANGES_PATH || decoded_path == CHANGES_LIST_PATH
        || decoded_path == COMPARE_PATH || decoded_path == HISTORY_SCRIPT_PATH || decoded_path == NOTICE_PATH
        || decoded_path == LOOKED_PATH;
}

void answer_versions_view(worker_state &worker, handed_call call, std::function<void(found)> done)
{
    const std::string folder = remark_folder_key(worker.root.folder());
    if (call.post) {
        if (!from_this_server(call)) {
            done(answer_of(failed(403, "来自其他网站的请求")));
            return;
        }
        // Parsed with exceptions off: malformed text gives a discarded value, which is no object
        // and gets 400 below. The object test must stay ahead of the calls to value(), which throw
        // on anything else.
        const json body = json::parse(call.body, nullptr, false);
        if (!body.is_object()) {
            done(answer_of(failed(400, "格式不对")));
            return;
        }
        if (call.path == LOOKED_PATH) {
            // The browser keeps its own word; an invited person's is kept here too, for their other browsers.
            const std::optional<std::int64_t> version = number_in_json(body.value("version", json()));
            // Whether the version exists is not asked here; notice passes over an id it cannot
            // find. Id 0 stands for no invited person, so nothing is kept under it.
            if (version && call.person_id != 0)
                worker.versions.looked[call.person_id] = *version;
            done(answer_of(json_answer(version ? 200 : 400, json_text(json::object()))));
            return;
        }
        if (call.path == NOTICE_PATH) {
            notice_question asked;
            asked.folder = folder;
            asked.browser_saw = number_in_json(body.value("seen", json()));
            if (call.person_id != 0) {
                // Looked up here on the event loop and handed over as plain values, so the
                // reader's thread never reads these maps. find() also avoids making an entry for a
                // person who has none.
                if (const auto looked = worker.versions.looked.find(call.person_id); looked != worker.versions.looked.end())
                    asked.person_looked = looked->second;
                if (const auto visit = worker.versions.last_visit_ms.find(call.person_id); visit != worker.versions.last_visit_ms.end())
                    asked.person_visited_ms = visit->second;
            }
            // What a page says it loaded is taken only of the export's own files: a visitor cannot
            // make the worker remember names that are none.
            const std::shared_ptr<const folder_snapshot> files = worker.watch.contents.known();
            // Pages name files as "/a/b.html" and the snapshot as "a/b.html", hence the character
            // cut off. While no snapshot is known, no path is accepted.
            const auto is_file = [&files](const json &path) {
                return path.is_string() && path.get_ref<const std::string &>().starts_with('/') && files
                    && files->count(path.get_ref<const std::string &>().substr(1));
            };
            if (const json &page = body.value("page", json()); is_file(page))
                asked.page = page.get<std::string>();
            // Loads count only together with an accepted page, since they are remembered under its
            // name. Paths that are no known files are skipped and do not use up the bound.
            if (const json &loads = body.value("loads", json()); loads.is_array() && !asked.page.empty())
                for (const json &path : loads)
                    if (is_file(path) && asked.loads.size() < MOST_LOADS_A_PAGE)
                        asked.loads.push_back(path.get<std::string>());
            ask(worker, [asked = std::move(asked)](version_store &store, version_memory &memory) { return notice(store, memory, asked); },
                std::move(done));
            return;
        }
        done(answer_of(failed(405, "只能读取")));
        return;
    }
    if (call.path == HISTORY_SCRIPT_PATH) {
        done(answer_of(history_page_script()));
        return;
    }
    if (call.path == CHANGES_PATH) {
        done(answer_of(folder_listing{view_page("变化")}));
        return;
    }
    if (call.path == COMPARE_PATH) {
        done(answer_of(folder_listing{view_page("对比")}));
        return;
    }
    if (call.path == VERSIONS_LIST_PATH) {
        ask(worker, [folder](version_store &store, version_memory &) { return versions_list(store, folder); }, std::move(done));
        return;
    }
    if (call.path == CHANGES_LIST_PATH) {
        const std::optional<std::string> since_text = query_value(call.query, "since");
        const std::optional<std::string> to_text = query_value(call.query, "to");
        const std::optional<std::int64_t> since = since_text ? number_in(*since_text) : std::nullopt;
        const std::optional<std::int64_t> to = to_text ? number_in(*to_text) : std::nullopt;
        // A "to" that is given but malformed is refused, not taken as absent, which would quietly
        // compare with the newest: "since=4&to=x" gets 400, "since=4" is fine.
        if (!since || (to_text && !to)) {
            done(answer_of(failed(400, "版本不对")));
            return;
        }
        ask(worker, [folder, since, to](version_store &store, version_memory &memory) { return changes_list(store, memory, folder, since, to); },
            std::move(done));
        return;
    }
    serve_version_file(worker, call, std::move(done));
}

void note_last_visit(worker_state &worker, std::string_view key_and_time)
{
    // Split at the last blank, so a key may hold blanks itself: "a b 1700" is key "a b" and time
    // 1700.
    const std::size_t blank = key_and_time.rfind(' ');
    if (blank == std::string_view::npos)
        return;
    const std::optional<std::int64_t> when = number_in(key_and_time.substr(blank + 1));
    const std::uint64_t person = worker.access.person_id_of(key_and_time.substr(0, blank));
    // An unknown key or a malformed time changes nothing; a later word for the same person
    // replaces the earlier one, whichever time it names.
    if (when && person != 0)
        worker.versions.last_visit_ms[person] = *when;
}

std::string versions_event(std::int64_t version)
{
    // One server-sent event: the empty line at the end is what makes the browser deliver it.
    return "event: versions\ndata: " + std::to_string(version) + "\n\n";
}
