#include "worker/live_reload.h"

#include <cstdint>
#include <cstdio>

namespace {

// Ends after a bounded number of failed reconnections (about half a minute at three seconds
// each), so a page whose server was stopped goes quiet instead of trying for ever. A stream that
// the server ended ("stop", or an HTTP error) is not retried at all. Addresses are made from the
// page's origin: a <base href> elsewhere must not send them to another server.
#define PLORIN_LISTEN                                                                              \
    "function listen(){var n=0;s=new EventSource(location.origin+'/.plorin/live-reload');"         \
    "s.addEventListener('reload',function(){tell();});"                                             \
    "s.addEventListener('stop',function(){s.close();});"                                            \
    "s.onopen=function(){n=0;};"                                                                    \
    "s.onerror=function(){if(s.readyState===2||++n>10)s.close();};}"

// The page's part: it listens through the shared worker where the browser has one, else on a
// stream of its own. It runs once, whichever of its two forms comes first.
#define PLORIN_PAGE                                                                                 \
    "(function(){if(window.__plorinLiveReload)return;window.__plorinLiveReload=1;"                 \
    "function reload(){location.reload();}"                                                         \
    "if(window.SharedWorker){try{var w=new SharedWorker(location.origin+'/.plorin/live-reload.js');" \
    "w.port.onmessage=function(e){if(e.data==='reload')reload();};w.port.start();return;}catch(e){}}" \
    "var s;function tell(){s.close();reload();}" PLORIN_LISTEN "listen();})();"

// Inline, where the page allows it, since it makes its addresses from the page's origin whatever
// a <base href> says; and from the server's reserved path, which a Content-Security-Policy of
// "script-src 'self'" allows where it forbids inline scripts.
constexpr std::string_view SNIPPET =
    "<script>/* Plorin Server: reloads this page when the shared folder changes */" PLORIN_PAGE "</script>"
    "<script src=\"/.plorin/live-reload-page.js\"></script>";

constexpr std::string_view PAGE_SCRIPT = "/* Plorin Server: reloads this page when the shared folder changes */" PLORIN_PAGE;

// Every tab of the server's pages connects here; the tabs reload and connect anew, so the list of
// ports starts over at each reload.
constexpr std::string_view SHARED_WORKER =
    "var ports=[],s=null;"
    "function tell(){var p=ports;ports=[];p.forEach(function(q){q.postMessage('reload');});}" PLORIN_LISTEN
    "onconnect=function(e){ports.push(e.ports[0]);if(!s||s.readyState===2)listen();};";

#undef PLORIN_PAGE
#undef PLORIN_LISTEN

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

std::string_view live_reload_snippet()
{
    return SNIPPET;
}

std::string_view live_reload_shared_worker()
{
    return SHARED_WORKER;
}

std::string_view live_reload_page_script()
{
    return PAGE_SCRIPT;
}

bool takes_live_reload(std::string_view content_type)
{
    return content_type.substr(0, content_type.find(';')) == "text/html";
}

std::optional<std::string> with_live_reload(std::string_view html)
{
    if (html.starts_with("\xFF\xFE") || html.starts_with("\xFE\xFF"))
        return std::nullopt;
    const std::size_t at = last_body_end(html);
    std::string page;
    page.reserve(html.size() + SNIPPET.size());
    if (at == std::string_view::npos) {
        page.append(html).append(SNIPPET);
    } else {
        page.append(html.substr(0, at)).append(SNIPPET).append(html.substr(at));
    }
    return page;
}

std::string live_reload_etag(std::string_view plain_etag)
{
    // FNV-1a of the script: a page cached with an older script is not taken for this one.
    static const std::uint32_t script_hash = [] {
        std::uint32_t hash = 2166136261u;
        for (const std::string_view text : {SNIPPET, SHARED_WORKER, PAGE_SCRIPT}) {
            for (unsigned char c : text)
                hash = (hash ^ c) * 16777619u;
        }
        return hash;
    }();
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-live%08x", unsigned(script_hash));
    std::string etag(plain_etag);
    if (etag.size() >= 2 && etag.back() == '"')
        etag.insert(etag.size() - 1, suffix);
    return etag;
}
