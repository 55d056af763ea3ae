#pragma once
// The window process's console lines, on standard output.
#include <QString>

// Writes one line to the console (standard output), where every command reports what it did.
void console(const QString &line);
