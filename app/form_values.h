#pragma once
// What every event of the window brings with it: the form values by key.
#include <QVariantHash>

// "dir", "port", "bak_dir" (texts) and "alive_servers" (selected row positions, a QVariantList of
// ints in table order).
using form_values = QVariantHash;
