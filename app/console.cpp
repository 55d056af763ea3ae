/*
 * Converts each line to UTF-8 and flushes it at once.
 */
#include "app/console.h"

#include <iostream>

void console(const QString &line)
{
    std::cout << line.toStdString() << std::endl;
}
