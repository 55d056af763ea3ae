// Where the worker places pins after a re-export, for bench/pins.py: for every widget of each page
// of one export (BEFORE), its print as a remark would keep it, and where the same code the worker
// runs places it on the page re-exported (AFTER). One line a widget:
// PAGE <tab> GID BEFORE <tab> STATE <tab> GID AFTER <tab> SUGGESTION.
//   pin_measure BEFORE AFTER PAGE...   (PAGE: the page's file below the folder, "首页.html")
#include "common/program_folder.h"
#include "worker/page_widgets.h"
#include "worker/pin_placement.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string whole(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

page_widgets widgets_of(const fs::path &folder, const std::string &page)
{
    const std::string html = whole(folder / path_from_utf8(page));
    const std::optional<std::string> data = data_file_of(html, page);
    return read_page_widgets(html, data ? whole(folder / path_from_utf8(*data)) : std::string());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::cerr << "usage: pin_measure BEFORE AFTER PAGE...\n";
        return 2;
    }
    for (int i = 3; i < argc; ++i) {
        const page_widgets before = widgets_of(path_from_utf8(argv[1]), argv[i]);
        const page_widgets after = widgets_of(path_from_utf8(argv[2]), argv[i]);
        for (const widget_print &widget : before.widgets) {
            if (!is_generated_id(widget.gid))
                continue;
            const remark_place place = place_pin(*print_of(before, widget.gid), after);
            std::cout << argv[i] << '\t' << widget.gid << '\t' << pin_state_name(place.is) << '\t' << place.gid << '\t'
                      << place.suggestion << '\n';
        }
    }
    return 0;
}
