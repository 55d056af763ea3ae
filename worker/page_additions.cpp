#include "worker/page_additions.h"

#include "worker/page_scripts.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

// A page addition: its bit, the path its script is served at (for pages whose policy forbids
// inline scripts), the part of it that goes inline, the script served there, the events its
// pages listen to, and whether pages the worker makes get it. Everything below goes through this
// table, so that one more addition is one more row.
struct addition {
    page_additions bit;
    std::string_view path;
    std::string_view (*inline_part)();
    std::string_view (*script)();
    std::string_view events;
    bool on_made_pages;
};

// Review's inline part only loads its script, from the page's origin (safe under a <base href>
// elsewhere); before that, it is the first to hear keys typed in the review's boxes, so that not
// even a page's own early listeners on the window hear them.
std::string_view review_loader()
{
    return "(function(){if(window.__plorinReviewLoader)return;window.__plorinReviewLoader=1;"
           "['keydown','keypress','keyup'].forEach(function(t){addEventListener(t,function(e){"
           "if(e.target&&e.target.localName==='plorin-review'){e.stopImmediatePropagation();"
           "if(window.__plorinReviewKey)window.__plorinReviewKey(e);}},true);});"
           "var s=document.createElement('script');s.src=location.origin+'/.plorin/review.js';"
           "(document.head||document.documentElement).appendChild(s);})();";
}

// The notice loads its script the same way; it listens for nothing typed.
std::string_view notice_loader()
{
    return "(function(){if(window.__plorinNoticeLoader)return;window.__plorinNoticeLoader=1;"
           "var s=document.createElement('script');s.src=location.origin+'/.plorin/notice.js';"
           "(document.head||document.documentElement).appendChild(s);})();";
}

constexpr addition ADDITIONS[] = {
    {LIVE_RELOAD_ADDITION, LIVE_RELOAD_SCRIPT_PATH, live_reload_script, live_reload_script, "reload", true},
    {REVIEW_ADDITION, REVIEW_SCRIPT_PATH, review_loader, review_script, "remarks", false},
    {VERSIONS_ADDITION, NOTICE_SCRIPT_PATH, notice_loader, notice_script, "versions", false},
};
constexpr std::size_t COMBINATIONS = std::size_t(1) << std::size(ADDITIONS);
static_assert([] {
    page_additions all = 0;
    for (const addition &a : ADDITIONS)
        all |= a.bit;
    return all == COMBINATIONS - 1;
}(), "the additions' bits are 1, 2, 4... in the order of the table");

// Where the event hub and its shared worker name the events they pass on.
constexpr std::string_view EVENT_TYPES_MARK = "PLORIN_EVENT_TYPES";

std::string with_event_types(std::string_view script)
{
    std::string types = "[";
    for (const addition &a : ADDITIONS)
        types.append(types.size() > 1 ? ",'" : "'").append(a.events).append("'");
    types += "]";
    std::string made(script);
    for (std::size_t at; (at = made.find(EVENT_TYPES_MARK)) != std::string::npos;)
        made.replace(at, EVENT_TYPES_MARK.size(), types);
    return made;
}

const std::string &events_hub()
{
    static const std::string hub = with_event_types(events_script());
    return hub;
}

std::string make_snippet(page_additions which)
{
    if (which == 0)
        return {};
    // The inline parts come first: they make their addresses from the page's origin, whatever a
    // <base href> says. The served forms follow, for pages whose Content-Security-Policy forbids
    // inline scripts ("script-src 'self'"); whichever runs first runs alone.
    std::string snippet = "<script>/* Plorin Server */";
    snippet += events_hub();
    for (const addition &a : ADDITIONS)
        if (which & a.bit)
            snippet += a.inline_part();
    snippet += "</script>";
    for (const addition &a : ADDITIONS)
        if (which & a.bit)
            snippet.append("<script src=\"").append(a.path).append("\"></script>");
    return snippet;
}

std::uint32_t fnv1a(std::string_view text, std::uint32_t hash = 2166136261u)
{
    for (unsigned char c : text)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

} // namespace

std::string script_etag(std::string_view text)
{
    char etag[24];
    std::snprintf(etag, sizeof etag, "\"s%08x-%zx\"", unsigned(fnv1a(text)), text.size());
    return etag;
}

namespace {

struct served_script {
    std::string text;
    std::string etag;
};

served_script serve(std::string text)
{
    std::string etag = script_etag(text);
    return {std::move(text), std::move(etag)};
}

const served_script &events_worker()
{
    static const served_script script = serve(with_event_types(events_worker_script()));
    return script;
}

// Each served script carries the event hub before it, so that it stands on its own.
const served_script &served_form(std::size_t index)
{
    static const std::array<served_script, std::size(ADDITIONS)> scripts = [] {
        std::array<served_script, std::size(ADDITIONS)> made;
        for (std::size_t i = 0; i < std::size(ADDITIONS); ++i)
            made[i] = serve(events_hub() + std::string(ADDITIONS[i].script()));
        return made;
    }();
    return scripts[index];
}

bool is_tag_end(char c)
{
    return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Where the last "</body" tag begins; npos when there is none.
std::size_t last_body_end(std::string_view html)
{
    constexpr std::string_view TAG = "</body";
    for (std::size_t at = html.size(); at-- > 0;) {
        if (html[at] != '<' || html.size() - at < TAG.size())
            continue;
        bool same = true;
        for (std::size_t i = 1; i < TAG.size() && same; ++i)
            same = lower(html[at + i]) == TAG[i];
        if (same && (at + TAG.size() == html.size() || is_tag_end(html[at + TAG.size()])))
            return at;
    }
    return std::string_view::npos;
}

} // namespace

bool takes_additions(std::string_view content_type)
{
    return content_type.substr(0, content_type.find(';')) == "text/html";
}

page_additions made_page_additions(page_additions which)
{
    page_additions kept = 0;
    for (const addition &a : ADDITIONS)
        if (a.on_made_pages)
            kept |= a.bit & which;
    return kept;
}

std::string_view additions_snippet(page_additions which)
{
    static const std::array<std::string, COMBINATIONS> snippets = [] {
        std::array<std::string, COMBINATIONS> made;
        for (page_additions which = 0; which < COMBINATIONS; ++which)
            made[which] = make_snippet(which);
        return made;
    }();
    return which < COMBINATIONS ? std::string_view(snippets[which]) : std::string_view();
}

std::optional<std::string> with_additions(std::string_view html, page_additions which)
{
    const std::string_view snippet = additions_snippet(which);
    if (snippet.empty() || html.starts_with("\xFF\xFE") || html.starts_with("\xFE\xFF"))
        return std::nullopt;
    const std::size_t at = last_body_end(html);
    std::string page;
    page.reserve(html.size() + snippet.size());
    if (at == std::string_view::npos)
        page.append(html).append(snippet);
    else
        page.append(html.substr(0, at)).append(snippet).append(html.substr(at));
    return page;
}

std::string additions_etag(std::string_view plain_etag, page_additions which)
{
    // A hash of everything the additions bring: a page cached with other scripts is not taken
    // for this one.
    static const std::array<std::uint32_t, COMBINATIONS> hashes = [] {
        std::array<std::uint32_t, COMBINATIONS> made{};
        for (page_additions which = 0; which < COMBINATIONS; ++which) {
            std::uint32_t hash = fnv1a(additions_snippet(which));
            hash = fnv1a(events_worker().text, hash);
            for (std::size_t i = 0; i < std::size(ADDITIONS); ++i)
                if (which & ADDITIONS[i].bit)
                    hash = fnv1a(served_form(i).text, hash);
            made[which] = hash;
        }
        return made;
    }();
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-p%08x", unsigned(which < COMBINATIONS ? hashes[which] : 0));
    std::string etag(plain_etag);
    if (etag.size() >= 2 && etag.back() == '"')
        etag.insert(etag.size() - 1, suffix);
    return etag;
}

std::optional<addition_script> script_at(std::string_view decoded_path, page_additions which)
{
    const served_script *script = nullptr;
    if (which != 0 && decoded_path == EVENTS_WORKER_PATH)
        script = &events_worker();
    for (std::size_t i = 0; i < std::size(ADDITIONS) && !script; ++i)
        if ((which & ADDITIONS[i].bit) && decoded_path == ADDITIONS[i].path)
            script = &served_form(i);
    if (!script)
        return std::nullopt;
    return addition_script{script->text, script->etag};
}
