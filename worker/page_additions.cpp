#include "worker/page_additions.h"

#include "worker/page_scripts.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

// The inline form comes first: it makes its addresses from the page's origin, whatever a
// <base href> says. The served form follows, for pages whose Content-Security-Policy forbids
// inline scripts ("script-src 'self'"); whichever runs first runs alone.
constexpr std::string_view REVIEW_LOADER =
    "(function(){if(window.__plorinReviewLoader)return;window.__plorinReviewLoader=1;"
    "var s=document.createElement('script');s.src=location.origin+'/.plorin/review.js';"
    "(document.head||document.documentElement).appendChild(s);})();";

std::string make_snippet(page_additions which)
{
    if (which == 0)
        return {};
    std::string snippet = "<script>/* Plorin Server */";
    snippet += events_script();
    if (which & LIVE_RELOAD_ADDITION)
        snippet += live_reload_script();
    if (which & REVIEW_ADDITION)
        snippet += REVIEW_LOADER;
    snippet += "</script>";
    if (which & LIVE_RELOAD_ADDITION)
        snippet.append("<script src=\"").append(LIVE_RELOAD_SCRIPT_PATH).append("\"></script>");
    if (which & REVIEW_ADDITION)
        snippet.append("<script src=\"").append(REVIEW_SCRIPT_PATH).append("\"></script>");
    return snippet;
}

std::uint32_t fnv1a(std::string_view text, std::uint32_t hash = 2166136261u)
{
    for (unsigned char c : text)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

std::string etag_of(std::string_view text)
{
    char etag[24];
    std::snprintf(etag, sizeof etag, "\"s%08x-%zx\"", unsigned(fnv1a(text)), text.size());
    return etag;
}

struct served_script {
    std::string text;
    std::string etag;
};

served_script serve(std::string text)
{
    std::string etag = etag_of(text);
    return {std::move(text), std::move(etag)};
}

// Each served script carries the event hub before it, so that it stands on its own.
const served_script &events_worker()
{
    static const served_script script = serve(std::string(events_worker_script()));
    return script;
}
const served_script &live_reload_page()
{
    static const served_script script = serve(std::string(events_script()) + std::string(live_reload_script()));
    return script;
}
const served_script &review_page()
{
    static const served_script script = serve(std::string(events_script()) + std::string(review_script()));
    return script;
}

constexpr std::size_t COMBINATIONS = 4;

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

std::string_view additions_snippet(page_additions which)
{
    static const std::array<std::string, COMBINATIONS> snippets = [] {
        std::array<std::string, COMBINATIONS> made;
        for (page_additions which = 0; which < COMBINATIONS; ++which)
            made[which] = make_snippet(which);
        return made;
    }();
    return snippets[which % COMBINATIONS];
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
            if (which & LIVE_RELOAD_ADDITION)
                hash = fnv1a(live_reload_page().text, hash);
            if (which & REVIEW_ADDITION)
                hash = fnv1a(review_page().text, hash);
            made[which] = hash;
        }
        return made;
    }();
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-p%08x", unsigned(hashes[which % COMBINATIONS]));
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
    else if ((which & LIVE_RELOAD_ADDITION) && decoded_path == LIVE_RELOAD_SCRIPT_PATH)
        script = &live_reload_page();
    else if ((which & REVIEW_ADDITION) && decoded_path == REVIEW_SCRIPT_PATH)
        script = &review_page();
    if (!script)
        return std::nullopt;
    return addition_script{script->text, script->etag};
}
