/*
 * Turns an exported page and its data file into widgets plus a fingerprint of both, and uses that
 * fingerprint to decide which pins have to be placed again. A new pin starts with the fingerprint
 * of the page it was printed from. place_pins later compares it with the page as it is now, and
 * where they differ finds the widget again from the print in the remark's anchor.
 */
#include "worker/remark_places.h"

#include "common/program_folder.h"
#include "common/file_content.h"
#include "common/page_files.h"

#include <QCryptographicHash>

#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Pages and data files larger than this are no prototype's: not read for widgets.
constexpr std::uintmax_t LARGEST_PAGE = 8 * 1024 * 1024;

std::optional<std::string> whole_file(const fs::path &file)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size > LARGEST_PAGE)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    // An empty file puts nothing into the stream, and the result is then an empty string, not
    // nothing.
    bytes << in.rdbuf();
    return bytes.str();
}

// The first 24 hex digits (96 bits) of the SHA-256: short to keep with each pin, and ample to tell
// versions apart.
std::string hash_of(const std::string &bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), qsizetype(bytes.size())), QCryptographicHash::Sha256)
        .toHex()
        .left(24)
        .toStdString();
}

} // namespace

std::optional<export_page> read_export_page(const fs::path &root, const std::string &page_key)
{
    const page_files files(root);
    const std::optional<fs::path> file = files.file_of(page_key);
    if (!file)
        return std::nullopt;
    const std::optional<std::string> html = whole_file(*file);
    if (!html)
        return std::nullopt;
    // Stays empty when the page names no data file or it cannot be read: the page still counts,
    // and its fingerprint then ends at the colon. Once the data file can be read the fingerprint
    // differs, and the pins are placed anew.
    std::string data;
    const std::string page_path = snapshot_path(*file, root);
    if (const std::optional<std::string> data_path = data_file_of(*html, page_path))
        data = whole_file(root / path_from_utf8(*data_path)).value_or(std::string());
    export_page page{read_page_widgets(*html, data), hash_of(*html) + ":" + (data.empty() ? std::string() : hash_of(data))};
    return page;
}

std::optional<std::pair<pin_print, remark_place>> new_pin(const export_page &page, const std::string &gid)
{
    std::optional<pin_print> print = print_of(page.widgets, gid);
    if (!print)
        return std::nullopt;
    return std::make_pair(std::move(*print), remark_place{pin_state::attached, gid, {}, page.against});
}

std::optional<pin_print> anchor_print(const std::string &anchor)
{
    // With exceptions off, malformed JSON gives a discarded value, which is no object and so ends
    // as nothing below.
    const nlohmann::json value = nlohmann::json::parse(anchor, nullptr, false);
    if (!value.is_object() || !value.contains("print"))
        return std::nullopt;
    return print_from_json(value["print"]);
}

store_result<bool> place_pins(remark_store &store, const std::string &folder, std::vector<remark> &remarks, const fs::path &root)
{
    // Each page read once, however many remarks it has.
    std::map<std::string, std::optional<export_page>> pages;
    bool moved = false;
    for (remark &r : remarks) {
        const std::optional<pin_print> print = anchor_print(r.anchor);
        if (!print)
            continue;
        auto known = pages.find(r.page);
        // A page that could not be read is remembered too, as nothing, so it is not tried again
        // for its next remark.
        if (known == pages.end())
            known = pages.emplace(r.page, read_export_page(root, r.page)).first;
        const std::optional<export_page> &page = known->second;
        // A page that is not there (yet, or now) leaves its pins where they were last placed.
        if (!page || r.place.against == page->against)
            continue;
        remark_place place = place_pin(*print, page->widgets);
        place.against = page->against;
        // Stored before the remark in memory changes: on a failure this remark keeps its old
        // place, while those before it stay placed in both.
        store_result<bool> kept = store.set_place(folder, r.id, place);
        if (const store_failure *failure = std::get_if<store_failure>(&kept))
            return *failure;
        // A new fingerprint alone is no move: a pin that lands on the same widget in the same
        // state is stored but not reported.
        moved = moved || place.is != r.place.is || place.gid != r.place.gid || place.suggestion != r.place.suggestion;
        r.place = std::move(place);
    }
    return moved;
}
