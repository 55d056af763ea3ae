#pragma once
// Remarks' pins kept by their widgets, as the worker keeps them: a new remark's widget printed from
// the page as the server has it, and after each re-export every pin of a page that changed placed
// anew from its widgets, once, and kept in the database, so that every browser shows it on the
// same widget and the designer's list says what moved, changed or was lost, whether or not anyone
// opened the page since. Runs on the review keeper's thread.
#include "common/remark_store.h"
#include "worker/pin_placement.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A page of the export as pins are placed on it: its widgets, and what its contents (and its data
// file's) are, to tell whether pins were placed against these.
struct export_page {
    page_widgets widgets;
    std::string against;
};

// The page a remark key names below `root` ("/%E9%A6%96%E9%A1%B5.html"); nothing when it cannot be
// read.
std::optional<export_page> read_export_page(const std::filesystem::path &root, const std::string &page_key);

// The print of the widget `gid` on `page`, as a new remark's anchor keeps it (under "print"), and
// the place it starts with; nothing when the page has no such widget.
std::optional<std::pair<pin_print, remark_place>> new_pin(const export_page &page, const std::string &gid);

// Places anew the pins of `remarks` (of one folder, any pages) whose page changed since they were
// last placed, and keeps each new place; true when any moved. What a remark's anchor keeps of its
// widget is read from `anchor_print`.
store_result<bool> place_pins(remark_store &store, const std::string &folder, std::vector<remark> &remarks,
                              const std::filesystem::path &root);

// A remark's print, from its stored anchor; nothing for a pin kept by where it was clicked.
std::optional<pin_print> anchor_print(const std::string &anchor);
