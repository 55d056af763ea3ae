#pragma once
// A time as calendar fields in UTC, the same way on every system (Windows has no gmtime_r).
#include <ctime>

inline std::tm utc_time(std::time_t when)
{
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &when);
#else
    gmtime_r(&when, &tm);
#endif
    return tm;
}
