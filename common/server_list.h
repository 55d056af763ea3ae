#pragma once
// The server-list file's text: one line, a list of rows, each "[port, 'address', 'folder', port]".
#include "common/server_row.h"

#include <QString>

#include <stdexcept>
#include <vector>

// A text between quotes: single quotes, or double quotes when the text holds a single quote and no
// double quote; backslashes, the delimiting quote, control and unprintable characters escaped.
QString quote_text(const QString &text);

QString server_list_text(const std::vector<server_row> &rows);

// Thrown by the reader with a text that says what is wrong and where.
struct server_list_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads exactly the syntax that server_list_text writes (either quote, its escapes, white space
// between tokens); anything else throws server_list_error. Nothing in the text is ever run.
std::vector<server_row> read_server_list(const QString &text);
