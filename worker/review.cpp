#include "worker/review.h"

#include "common/json_text.h"
#include "common/program_folder.h"
#include "common/page_files.h"
#include "worker/anchor_selector.h"
#include "worker/compression.h"
#include "worker/event_stream.h"
#include "worker/http_fields.h"
#include "worker/page_additions.h"
#include "worker/remark_places.h"
#include "worker/remark_words.h"
#include "worker/url_path.h"
#include "worker/versions.h"
#include "worker/worker_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

using json = nlohmann::json;

namespace {

// What a colleague may write: a remark or reply of this many characters, a name of this many.
constexpr std::size_t LONGEST_REMARK = 2000;
constexpr std::size_t LONGEST_NAME = 64;
constexpr std::size_t LONGEST_SELECTOR = 2000;
constexpr std::size_t LONGEST_PAGE = 2000;
// What a page had loaded, kept with a remark; and where it was shown.
constexpr std::size_t MOST_LOADS = 200;
constexpr std::size_t LONGEST_SHELL = 2000;
// Writes an address may make in a minute; the addresses remembered for it.
constexpr std::size_t MOST_WRITES_A_MINUTE = 30;
// Reports of pins whose element went (or came back): a page with many pins sends one for each
// after an export, but they count too.
constexpr std::size_t MOST_REPORTS_A_MINUTE = 600;
constexpr std::size_t MOST_WRITERS_REMEMBERED = 4096;

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json_answer failed(unsigned status, std::string_view why)
{
    return {status, json_text(json{{"error", why}})};
}

// The database's failure, in the words a page shows.
json_answer store_failed(const store_failure &failure)
{
    switch (failure.is) {
    case store_failure::kind::busy: return failed(503, "批注未保存：批注文件正被占用，请稍后再试");
    case store_failure::kind::full: return failed(507, "批注未保存：磁盘已满");
    case store_failure::kind::not_a_database: return failed(500, "批注未保存：批注文件已损坏或不是批注文件");
    case store_failure::kind::unwritable: return failed(500, "批注未保存：无法写入批注文件");
    case store_failure::kind::too_many: return failed(507, "批注未保存：这个原型的批注已达上限");
    case store_failure::kind::newer: return failed(500, "批注未保存：批注文件来自更新版本的程序");
    case store_failure::kind::other: break;
    }
    return failed(500, "批注未保存：" + failure.text);
}

const char *kind_text(author_kind kind)
{
    switch (kind) {
    case author_kind::designer: return "designer";
    case author_kind::invited: return "invited";
    case author_kind::visitor: return "visitor";
    }
    return "visitor";
}

// Where a pin stands, as kept; nothing for a row that holds no anchor the script could use. A
// selector of any other kind than the script makes (one kept by an older program, or written
// into the file) is dropped, and the pin stands where it was clicked: a selector is run by every
// page that shows the pin.
std::optional<json> stored_anchor(const std::string &text)
{
    json anchor = json::parse(text, nullptr, false);
    if (anchor.is_discarded() || !anchor.is_object())
        return std::nullopt;
    for (const char *field : {"fx", "fy", "px", "py", "vw", "vh"})
        if (!anchor.contains(field) || !anchor[field].is_number())
            return std::nullopt;
    const json &selector = anchor.value("selector", json());
    if (!selector.is_string() || !is_pin_selector(selector.get_ref<const std::string &>()))
        anchor["selector"] = nullptr;
    // The widget as it was, for the page to say what changed; what placed it is the server's.
    if (const std::optional<pin_print> print = anchor.contains("print") ? print_from_json(anchor["print"]) : std::nullopt)
        anchor["print"] = json{{"gid", print->widget.gid}, {"label", print->widget.label}, {"text", print->widget.text}};
    else
        anchor.erase("print");
    return anchor;
}

json place_json(const remark_place &place)
{
    return {{"state", pin_state_name(place.is)}, {"gid", place.gid}, {"suggestion", place.suggestion}};
}

json remark_json(const remark &r, const json &anchor)
{
    // A remark speaks of an earlier export when its own widget changed as a person would see.
    const bool old = r.place.is == pin_state::changed;
    json replies = json::array();
    for (const remark_reply &reply : r.replies)
        replies.push_back({{"author", reply.author}, {"kind", kind_text(reply.kind)}, {"text", reply.text}, {"created", reply.created_ms}});
    return {{"id", r.id},
            {"anchor", anchor},
            {"old", old},
            {"author", r.author},
            {"kind", kind_text(r.kind)},
            {"text", r.text},
            {"state", r.state == remark_state::resolved ? "resolved" : "open"},
            {"created", r.created_ms},
            {"export_time", r.export_time},
            {"page_changed", r.page_changed},
            {"place", place_json(r.place)},
            {"replies", replies}};
}


// Whether a change may come from this request: JSON, and from a page of this same server (or
// from no page at all), so that a page of another site cannot write through a colleague's browser.
std::optional<json_answer> refused_change(const handed_call &call)
{
    const std::string_view media = trim_blanks(std::string_view(call.content_type).substr(0, call.content_type.find(';')));
    if (!ascii_iequals(media, "application/json"))
        return failed(415, "批注未保存：格式不对");
    if (!call.origin.empty() && call.origin != "http://" + call.host)
        return failed(403, "批注未保存：来自其他网站的请求");
    return std::nullopt;
}

// True when this address may write once more now (and counts it), at most `most` a minute.
bool within_bound(std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> &writes,
                  const std::string &client, std::size_t most)
{
    const auto now = std::chrono::steady_clock::now();
    const auto minute_ago = now - std::chrono::minutes(1);
    if (writes.size() >= MOST_WRITERS_REMEMBERED) {
        std::erase_if(writes, [minute_ago](const auto &entry) { return entry.second.empty() || entry.second.back() < minute_ago; });
        if (writes.size() >= MOST_WRITERS_REMEMBERED)
            return false; // thousands of writers at once: none more until some go quiet
    }
    auto &times = writes[client];
    while (!times.empty() && times.front() < minute_ago)
        times.pop_front();
    if (times.size() >= most)
        return false;
    times.push_back(now);
    return true;
}

bool is_number(const json &value)
{
    return value.is_number() && std::isfinite(value.get<double>());
}

// Where a pin stands, as the page described it: only the fields the script uses, of the types it
// uses, so that nothing else is kept; and the generated id of the widget it was put on, if any,
// whose print the server makes itself.
struct described_anchor {
    json kept;
    std::string gid;
};

std::optional<described_anchor> anchor_of(const json &anchor)
{
    if (!anchor.is_object())
        return std::nullopt;
    described_anchor made{json::object(), {}};
    const json &selector = anchor.value("selector", json());
    if (selector.is_string() && selector.get_ref<const std::string &>().size() <= LONGEST_SELECTOR
        && is_pin_selector(selector.get_ref<const std::string &>()))
        made.kept["selector"] = selector;
    else if (selector.is_null())
        made.kept["selector"] = nullptr;
    else
        return std::nullopt;
    for (const char *field : {"fx", "fy", "px", "py", "vw", "vh"}) {
        const json &value = anchor.value(field, json());
        if (!is_number(value))
            return std::nullopt;
        made.kept[field] = value.get<double>();
    }
    const json &gid = anchor.value("gid", json());
    if (gid.is_string() && is_widget_id(gid.get_ref<const std::string &>()))
        made.gid = gid.get<std::string>();
    else if (!gid.is_null())
        return std::nullopt;
    return made;
}

// The anchor as kept: with its widget's print when the page has that widget, and the pin's place.
std::string kept_anchor(described_anchor described, const std::filesystem::path &root, const std::string &page, remark_place &place,
                        std::string &made_against)
{
    const std::optional<export_page> read = described.gid.empty() ? std::nullopt : read_export_page(root, page);
    if (read)
        made_against = read->against;
    if (const auto pin = read ? new_pin(*read, described.gid) : std::nullopt) {
        described.kept["print"] = print_json(pin->first);
        place = pin->second;
    }
    return json_text(described.kept);
}

// Who writes: the invited person a private server let in (never what the page says), else the
// name the colleague typed.
struct writer {
    std::string name;
    author_kind kind = author_kind::visitor;
};

// Who writes, or why the name cannot be taken (in the words the page shows).
std::variant<writer, std::string> writer_of(const handed_call &call, const json &body)
{
    if (!call.person.empty())
        return writer{call.person, author_kind::invited};
    const json &name = body.value("name", json());
    std::optional<std::string> kept = name.is_string() ? remark_name(name.get_ref<const std::string &>()) : std::nullopt;
    if (!kept || kept->empty())
        return std::string("批注未保存：请写下你的名字（不超过 64 字）");
    // A colleague does not write as the designer, who answers from the window.
    if (looks_like_designer(*kept))
        return std::string("批注未保存：“设计师”留给原型的作者，请换一个名字");
    return writer{std::move(*kept), author_kind::visitor};
}

// What the request asks, from its path below REMARKS_PATH.
struct review_route {
    enum class kind { list_or_add, one, reply, state, page_changed, anchor, none } is = kind::none;
    std::int64_t remark_id = 0;
};

review_route route_of(std::string_view path)
{
    path.remove_prefix(REMARKS_PATH.size());
    if (path.empty() || path == "/")
        return {review_route::kind::list_or_add};
    if (!path.starts_with('/'))
        return {};
    path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    const std::string_view number = path.substr(0, slash);
    std::int64_t id = 0;
    for (char c : number) {
        if (c < '0' || c > '9' || id > (std::int64_t(1) << 50))
            return {};
        id = id * 10 + (c - '0');
    }
    if (number.empty())
        return {};
    if (slash == std::string_view::npos)
        return {review_route::kind::one, id};
    const std::string_view what = path.substr(slash + 1);
    if (what == "replies")
        return {review_route::kind::reply, id};
    if (what == "state")
        return {review_route::kind::state, id};
    if (what == "page-changed")
        return {review_route::kind::page_changed, id};
    if (what == "anchor")
        return {review_route::kind::anchor, id};
    return {};
}

// A remark written: the new remark's or reply's id (0 when the remark was not there), and the
// page it is on, whose open pages hear of it.
struct written_remark {
    std::int64_t id = 0;
    std::string page;
};

// Asks the database on the keeper's thread; `answer` turns what it found into the reply. After a
// change (`changes`), lists are built anew, the window hears of it, and so do the open pages of
// the remark's page, told which remark to read again (`told`, when the change is one of theirs).
template <typename T, typename Ask, typename Answer>
void ask_store(worker_state &worker, std::function<void(json_answer)> done, Ask ask, Answer answer, bool changes = false,
               std::function<std::optional<written_remark>(const T &)> told = {})
{
    worker.review.keeper.ask([&worker, done = std::move(done), ask = std::move(ask), answer = std::move(answer), changes,
                              told = std::move(told)](remark_store *store, const store_failure &unopened) mutable {
        store_result<T> result = store ? ask(*store) : store_result<T>(unopened);
        return std::function<void()>([&worker, done = std::move(done), answer = std::move(answer), changes, told = std::move(told),
                                      result = std::move(result)]() mutable {
            if (const store_failure *failure = std::get_if<store_failure>(&result)) {
                // A full disk may be kept versions' leftovers: they go, for the next try.
                if (failure->is == store_failure::kind::full)
                    make_room(worker);
                done(store_failed(*failure));
                return;
            }
            json_answer reply = answer(std::get<T>(result));
            if (changes && reply.status < 300) {
                forget_remark_lists(worker.review);
                if (told)
                    if (const std::optional<written_remark> change = told(std::get<T>(result)); change && !change->page.empty())
                        tell_event_streams(worker, remarks_event(change->page, change->id), false);
                worker.answers.write(std::string(REMARKS_CHANGED_ANSWER) + "\n");
            }
            done(std::move(reply));
        });
    });
}

// A change of a remark (`id`, or 0 when it was not there), with the page it is on.
store_result<written_remark> about_remark(remark_store &store, const std::string &folder, std::int64_t remark_id,
                                          store_result<std::int64_t> id)
{
    if (const store_failure *failure = std::get_if<store_failure>(&id))
        return *failure;
    if (std::get<std::int64_t>(id) == 0)
        return written_remark{};
    store_result<std::string> page = store.page_of(folder, remark_id);
    if (const store_failure *failure = std::get_if<store_failure>(&page))
        return *failure;
    return written_remark{std::get<std::int64_t>(id), std::get<std::string>(page)};
}

// Lists this long and longer also go compressed to browsers that take it.
constexpr std::size_t COMPRESSED_FROM = 1024;
// Pages whose lists are held at most; past that, those no one waits for go.
constexpr std::size_t MOST_LISTS_HELD = 256;

// A page's list as its pages read it, built on the keeper's thread: which remarks speak of an
// earlier export is asked of the files, and a row whose anchor is damaged is left out (and said).
struct built_answer {
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const std::string> gzip;
    std::vector<std::int64_t> left_out;
    // Pins were placed anew: the window's list hears of it.
    bool moved = false;
};

store_result<built_answer> build_list(remark_store &store, const std::string &folder, const std::string &page,
                                      const std::filesystem::path &root, const json &head)
{
    store_result<std::vector<remark>> found = store.remarks_of_page(folder, page);
    if (const store_failure *failure = std::get_if<store_failure>(&found))
        return *failure;
    built_answer built;
    // Pins of a page that changed since they were placed are placed anew, once, for everyone.
    store_result<bool> placed = place_pins(store, folder, std::get<std::vector<remark>>(found), root);
    if (const store_failure *failure = std::get_if<store_failure>(&placed))
        return *failure;
    built.moved = std::get<bool>(placed);
    json remarks = json::array();
    for (const remark &r : std::get<std::vector<remark>>(found)) {
        if (const std::optional<json> anchor = stored_anchor(r.anchor))
            remarks.push_back(remark_json(r, *anchor));
        else
            built.left_out.push_back(r.id); // one damaged row does not cost the page the others
    }
    json whole = head;
    whole["remarks"] = std::move(remarks);
    std::string text = json_text(whole);
    if (text.size() >= COMPRESSED_FROM)
        built.gzip = std::make_shared<const std::string>(gzip_whole(text, 6));
    built.body = std::make_shared<const std::string>(std::move(text));
    return built;
}

void answer_list(worker_state &worker, const std::string &folder, const std::string &page, const std::string &person,
                 std::function<void(json_answer)> done)
{
    review_state &review = worker.review;
    const std::string key = page + '\n' + person;
    if (review.lists.size() >= MOST_LISTS_HELD)
        std::erase_if(review.lists, [](const auto &entry) { return entry.second.waiting.empty(); });
    review_state::built_list &held = review.lists[key];
    if (held.body) {
        done(json_answer{200, held.body, held.gzip});
        return;
    }
    held.waiting.push_back(std::move(done));
    if (held.waiting.size() > 1)
        return; // built once for everyone who asks meanwhile
    const json head{{"page", page},
                    {"export_time", worker.made.current().value_or(0)},
                    {"me", person.empty() ? json(nullptr) : json{{"name", person}}}};
    review.keeper.ask([&worker, key, folder, page, head, root = worker.root.folder(), generation = review.generation](
                          remark_store *store, const store_failure &unopened) {
        store_result<built_answer> built = store ? build_list(*store, folder, page, root, head) : store_result<built_answer>(unopened);
        return std::function<void()>([&worker, key, generation, built = std::move(built)] {
            review_state &review = worker.review;
            const auto found = review.lists.find(key);
            if (found == review.lists.end())
                return;
            std::vector<std::function<void(json_answer)>> waiting = std::move(found->second.waiting);
            found->second.waiting.clear();
            json_answer answer;
            if (const store_failure *failure = std::get_if<store_failure>(&built)) {
                answer = store_failed(*failure);
            } else {
                const built_answer &made = std::get<built_answer>(built);
                for (std::int64_t id : made.left_out)
                    worker.log.note("remark " + std::to_string(id) + " left out: its anchor is damaged");
                if (made.moved)
                    worker.answers.write(std::string(REMARKS_CHANGED_ANSWER) + "\n");
                answer = json_answer{200, made.body, made.gzip};
                // Kept only when nothing changed while it was built.
                if (generation == review.generation) {
                    found->second.body = made.body;
                    found->second.gzip = made.gzip;
                }
            }
            if (!found->second.body)
                review.lists.erase(found);
            for (auto &reader : waiting)
                reader(answer);
        });
    });
}

// Where the page was shown: a path of this server with its fragment, or nothing ("").
std::optional<std::string> shell_of(const json &value)
{
    if (value.is_null())
        return std::string();
    if (!value.is_string())
        return std::nullopt;
    const std::string &text = value.get_ref<const std::string &>();
    if (text.empty())
        return text;
    const std::optional<std::string> kept = remark_text(text, LONGEST_SHELL);
    if (!kept || *kept != text || text.find('\n') != std::string::npos || text.find('\t') != std::string::npos)
        return std::nullopt;
    const std::size_t hash = text.find('#');
    const std::optional<std::string> path = remark_page_key(text.substr(0, hash));
    if (!path)
        return std::nullopt;
    return *path + (hash == std::string::npos ? std::string() : text.substr(hash));
}

// What the page had loaded, as page keys; paths that are none are left out.
std::optional<std::vector<std::string>> loads_of(const json &value)
{
    std::vector<std::string> loads;
    if (value.is_null())
        return loads;
    if (!value.is_array() || value.size() > MOST_LOADS)
        return std::nullopt;
    for (const json &path : value) {
        if (!path.is_string())
            return std::nullopt;
        if (std::optional<std::string> key = remark_page_key(path.get_ref<const std::string &>()))
            if (std::find(loads.begin(), loads.end(), *key) == loads.end())
                loads.push_back(std::move(*key));
    }
    return loads;
}

// Whether the server serves this page key as a page of HTML.
bool is_served_page(page_files &files, const std::string &page)
{
    const std::optional<std::filesystem::path> file = files.file_of(page);
    std::error_code ec;
    if (!file || !std::filesystem::is_regular_file(*file, ec))
        return false;
    return takes_additions(content_type_for(path_to_utf8(file->filename())));
}

} // namespace

review_state::review_state(boost::asio::io_context &io)
    : keeper(io, path_from_utf8(program_folder()) / REMARK_STORE_FILE_NAME,
             [] { return remark_store::open(path_from_utf8(program_folder()) / REMARK_STORE_FILE_NAME); })
{
}

void forget_remark_lists(review_state &review)
{
    ++review.generation;
    std::erase_if(review.lists, [](const auto &entry) { return entry.second.waiting.empty(); });
    for (auto &[key, held] : review.lists) {
        held.body.reset();
        held.gzip.reset();
    }
}

void place_pins_anew(worker_state &worker)
{
    if (!worker.review.on)
        return;
    worker.review.keeper.ask([&worker, folder = remark_folder_key(worker.root.folder()), root = worker.root.folder()](
                                 remark_store *store, const store_failure &) {
        bool moved = false;
        if (store) {
            store_result<std::vector<remark>> found = store->remarks_of_folder(folder);
            if (auto *remarks = std::get_if<std::vector<remark>>(&found)) {
                const store_result<bool> placed = place_pins(*store, folder, *remarks, root);
                moved = std::holds_alternative<bool>(placed) && std::get<bool>(placed);
            }
        }
        return std::function<void()>([&worker, moved] {
            if (!moved)
                return;
            // Pages opened meanwhile read their pins again, and the window its list.
            forget_remark_lists(worker.review);
            tell_event_streams(worker, remarks_event_for_every_page(), false);
            worker.answers.write(std::string(REMARKS_CHANGED_ANSWER) + "\n");
        });
    });
}

bool is_review_path(std::string_view decoded_path)
{
    return decoded_path == REMARKS_PATH || decoded_path.starts_with(std::string(REMARKS_PATH) + "/");
}

std::optional<std::string> remark_page_key(std::string_view page)
{
    if (page.empty() || page.size() > LONGEST_PAGE || page.front() != '/')
        return std::nullopt;
    const std::optional<std::string> decoded = percent_decode(page);
    if (!decoded)
        return std::nullopt;
    const std::optional<std::string> relative = relative_request_path(*decoded);
    if (!relative)
        return std::nullopt;
    std::string key = "/";
    std::size_t start = 0;
    while (start < relative->size()) {
        std::size_t end = relative->find('/', start);
        if (end == std::string::npos)
            end = relative->size();
        key += percent_encode(std::string_view(*relative).substr(start, end - start));
        if (end < relative->size() || decoded->ends_with('/'))
            key += '/';
        start = end + 1;
    }
    return key;
}

namespace {

// One request below REMARKS_PATH, as its handler takes it.
struct review_request {
    worker_state &worker;
    handed_call call;
    std::string folder;
    review_route route;
    json body; // a POST's, read
    std::function<void(json_answer)> done;

    // Writes that would be kept count against the address's bound; false (and answered) past it.
    bool within_write_bound()
    {
        if (within_bound(worker.review.writes, call.client, MOST_WRITES_A_MINUTE))
            return true;
        done(failed(429, "批注未保存：一分钟内写得太多了，请稍后再试"));
        return false;
    }
    std::optional<std::string> text() const
    {
        const json &text = body.value("text", json());
        if (!text.is_string())
            return std::nullopt;
        std::optional<std::string> kept = remark_text(text.get_ref<const std::string &>(), LONGEST_REMARK);
        if (kept && kept->empty())
            return std::nullopt;
        return kept;
    }
};

// GET of one remark: what an open page reads when told that one remark of its page changed.
void read_one(review_request &request)
{
    ask_store<std::optional<json>>(
        request.worker, std::move(request.done),
        [folder = request.folder, id = request.route.remark_id, root = request.worker.root.folder()](
            remark_store &store) -> store_result<std::optional<json>> {
            store_result<std::optional<remark>> found = store.remark_by_id(folder, id);
            if (const store_failure *failure = std::get_if<store_failure>(&found))
                return *failure;
            if (!std::get<std::optional<remark>>(found))
                return std::optional<json>();
            std::vector<remark> one{std::move(*std::get<std::optional<remark>>(found))};
            store_result<bool> placed = place_pins(store, folder, one, root);
            if (const store_failure *failure = std::get_if<store_failure>(&placed))
                return *failure;
            const std::optional<json> anchor = stored_anchor(one.front().anchor);
            return anchor ? std::optional<json>(remark_json(one.front(), *anchor)) : std::optional<json>();
        },
        [](const std::optional<json> &found) { return found ? json_answer{200, json_text(*found)} : failed(404, "这条批注已被删除"); });
}

// GET of a page's list.
void read_list(review_request &request)
{
    const std::optional<std::string> page = remark_page_key(query_value(request.call.query, "page").value_or(""));
    if (!page) {
        request.done(failed(400, "页面地址不对"));
        return;
    }
    answer_list(request.worker, request.folder, *page, request.call.person, std::move(request.done));
}

void add_remark(review_request &request)
{
    const std::optional<std::string> text = request.text();
    const std::variant<writer, std::string> who = writer_of(request.call, request.body);
    const json &page_field = request.body.value("page", json());
    const std::optional<std::string> page = page_field.is_string() ? remark_page_key(page_field.get_ref<const std::string &>()) : std::nullopt;
    std::optional<described_anchor> anchor = anchor_of(request.body.value("anchor", json()));
    const std::optional<std::string> shell = shell_of(request.body.value("shell", json()));
    const std::optional<std::vector<std::string>> loads = loads_of(request.body.value("loads", json()));
    if (!text)
        return request.done(failed(400, "批注未保存：内容为空或超过 2000 字"));
    if (const std::string *why = std::get_if<std::string>(&who))
        return request.done(failed(400, *why));
    if (!page || !anchor || !shell || !loads)
        return request.done(failed(400, "批注未保存：位置不对"));
    if (!request.within_write_bound())
        return;
    remark made;
    made.page = *page;
    made.author = std::get<writer>(who).name;
    made.kind = std::get<writer>(who).kind;
    made.text = *text;
    made.created_ms = now_ms();
    made.export_time = request.worker.made.current().value_or(std::time(nullptr));
    made.shell = *shell;
    made.loads = *loads;
    ask_store<written_remark>(
        request.worker, std::move(request.done),
        [folder = request.folder, made = std::move(made), anchor = std::move(*anchor),
         root = request.worker.root.folder()](remark_store &store) mutable -> store_result<written_remark> {
            // Only pages the server serves as pages take remarks: a folder's slots are not for
            // pages that do not exist. What the page loaded is kept only as far as it is there.
            page_files files(root);
            if (!is_served_page(files, made.page))
                return written_remark{};
            std::erase_if(made.loads, [&files](const std::string &load) { return !files.last_change(load); });
            made.anchor = kept_anchor(std::move(anchor), root, made.page, made.place, made.made_against);
            store_result<std::int64_t> id = store.add_remark(folder, made);
            if (const store_failure *failure = std::get_if<store_failure>(&id))
                return *failure;
            return written_remark{std::get<std::int64_t>(id), made.page};
        },
        [](const written_remark &made) { return made.id == 0 ? failed(400, "批注未保存：没有这个页面") : json_answer{201, json_text(json{{"id", made.id}})}; },
        true, [](const written_remark &made) { return std::optional<written_remark>(made); });
}

void add_reply(review_request &request)
{
    const std::optional<std::string> text = request.text();
    const std::variant<writer, std::string> who = writer_of(request.call, request.body);
    if (!text)
        return request.done(failed(400, "批注未保存：内容为空或超过 2000 字"));
    if (const std::string *why = std::get_if<std::string>(&who))
        return request.done(failed(400, *why));
    if (!request.within_write_bound())
        return;
    remark_reply made{0, std::get<writer>(who).name, std::get<writer>(who).kind, *text, now_ms()};
    ask_store<written_remark>(
        request.worker, std::move(request.done),
        [folder = request.folder, id = request.route.remark_id, made](remark_store &store) -> store_result<written_remark> {
            return about_remark(store, folder, id, store.add_reply(folder, id, made));
        },
        [](const written_remark &made) { return made.id == 0 ? failed(404, "这条批注已被删除") : json_answer{201, json_text(json{{"id", made.id}})}; },
        true, [id = request.route.remark_id](const written_remark &made) { return std::optional<written_remark>({id, made.page}); });
}

// A remark's state (open or resolved), or the page's word that a pin's element went (or came back).
void set_flag(review_request &request)
{
    const bool state = request.route.is == review_route::kind::state;
    const json &value = request.body.value(state ? "state" : "page_changed", json());
    if (state ? !(value == "open" || value == "resolved") : !value.is_boolean())
        return request.done(failed(400, "批注未保存：内容不对"));
    if (state && !request.within_write_bound())
        return;
    // Marking a pin whose element went is the page's own doing, not a colleague's: a bound of its own.
    if (!state && !within_bound(request.worker.review.reports, request.call.client, MOST_REPORTS_A_MINUTE))
        return request.done(failed(429, "一分钟内报告得太多了，请稍后再试"));
    const bool flag = state ? value == "resolved" : value.get<bool>();
    ask_store<written_remark>(
        request.worker, std::move(request.done),
        [folder = request.folder, id = request.route.remark_id, state, flag](remark_store &store) -> store_result<written_remark> {
            store_result<bool> there = state ? store.set_state(folder, id, flag ? remark_state::resolved : remark_state::open)
                                             : store.set_page_changed(folder, id, flag);
            if (const store_failure *failure = std::get_if<store_failure>(&there))
                return *failure;
            return about_remark(store, folder, id, std::get<bool>(there) ? id : 0);
        },
        [](const written_remark &made) { return made.id != 0 ? json_answer{200, "{}"} : failed(404, "这条批注已被删除"); }, true,
        [state](const written_remark &made) {
            // A pin whose element went changes nothing on the other pages: only the window's list.
            return state ? std::optional<written_remark>(made) : std::nullopt;
        });
}

// A pin placed again by a colleague, where its widget was not found.
void move_pin(review_request &request)
{
    std::optional<described_anchor> anchor = anchor_of(request.body.value("anchor", json()));
    if (!anchor)
        return request.done(failed(400, "批注未保存：位置不对"));
    if (!request.within_write_bound())
        return;
    ask_store<written_remark>(
        request.worker, std::move(request.done),
        [folder = request.folder, id = request.route.remark_id, anchor = std::move(*anchor),
         root = request.worker.root.folder()](remark_store &store) mutable -> store_result<written_remark> {
            store_result<std::string> page = store.page_of(folder, id);
            if (const store_failure *failure = std::get_if<store_failure>(&page))
                return *failure;
            if (std::get<std::string>(page).empty())
                return written_remark{};
            remark_place place;
            std::string made_against;
            const std::string kept = kept_anchor(std::move(anchor), root, std::get<std::string>(page), place, made_against);
            place.against = made_against;
            store_result<bool> there = store.set_anchor(folder, id, kept, place);
            if (const store_failure *failure = std::get_if<store_failure>(&there))
                return *failure;
            return about_remark(store, folder, id, std::get<bool>(there) ? id : 0);
        },
        [](const written_remark &made) { return made.id != 0 ? json_answer{200, "{}"} : failed(404, "这条批注已被删除"); }, true,
        [](const written_remark &made) { return std::optional<written_remark>(made); });
}

struct review_handler {
    review_route::kind route;
    bool post;
    void (*handle)(review_request &request);
};

constexpr review_handler HANDLERS[] = {
    {review_route::kind::one, false, read_one},           {review_route::kind::list_or_add, false, read_list},
    {review_route::kind::list_or_add, true, add_remark},  {review_route::kind::reply, true, add_reply},
    {review_route::kind::state, true, set_flag},          {review_route::kind::page_changed, true, set_flag},
    {review_route::kind::anchor, true, move_pin},
};

} // namespace

void answer_review(worker_state &worker, handed_call call, std::function<void(json_answer)> done)
{
    review_request request{worker, std::move(call), remark_folder_key(worker.root.folder()), {}, json(), std::move(done)};
    request.route = route_of(request.call.path);
    const review_handler *handler = nullptr;
    for (const review_handler &candidate : HANDLERS)
        if (candidate.route == request.route.is && candidate.post == request.call.post)
            handler = &candidate;
    if (!handler) {
        const bool known = request.route.is != review_route::kind::none && !(request.call.post && request.route.is == review_route::kind::one);
        request.done(known ? failed(405, "只能用 POST") : failed(404, "没有这个地址"));
        return;
    }
    if (request.call.post) {
        if (std::optional<json_answer> refused = refused_change(request.call))
            return request.done(std::move(*refused));
        // Invalid UTF-8 anywhere in the body makes it no JSON at all.
        request.body = json::parse(request.call.body, nullptr, false);
        if (request.body.is_discarded() || !request.body.is_object())
            return request.done(failed(400, "批注未保存：内容不对"));
    }
    handler->handle(request);
}
