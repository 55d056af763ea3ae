/*
 * Reads a file's content as one unbroken version, or reports that it changed during the read.
 * time_to_settle gives the wait until the last write is SETTLE_TIME old; read_one_version reads
 * exactly the settled size, then compares size and stamp taken afresh from the same open file.
 */
#include "worker/read_version.h"

std::chrono::milliseconds time_to_settle(const entry_facts &facts)
{
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    // The result is rounded up, so that a wait never ends early: 2,500,000 ns left gives 3 ms.
    const std::int64_t left_ns = facts.written_ns + std::chrono::nanoseconds(SETTLE_TIME).count() - now_ns;
    if (left_ns <= 0)
        return std::chrono::milliseconds(0);
    // A clock set back, or a time in the future, must not hold a file up for long.
    return std::min(SETTLE_TIME, std::chrono::milliseconds(left_ns / 1000000 + 1));
}

bool same_content(const entry_facts &a, const entry_facts &b)
{
    return a.size == b.size && a.content_stamp == b.content_stamp;
}

bool read_exactly(const open_file &file, std::uint64_t offset, std::string &into)
{
    std::size_t done = 0;
    while (done < into.size()) {
        const long long got = read_at(file.get(), offset + done, into.data() + done, into.size() - done);
        // An early end of file (0) fails like an error; into keeps its full size, partly filled.
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

version_read read_one_version(const open_file &file, const entry_facts &settled)
{
    version_read read;
    read.facts = settled;
    read.content.assign(std::size_t(settled.size), '\0');
    const bool complete = read_exactly(file, 0, read.content);
    entry_facts after;
    if (!facts_of_open_file(file.get(), after)) {
        read.content.clear();
        return read;
    }
    // Nothing beyond the end either: it did not grow meanwhile.
    char beyond = 0;
    // A read error here, being nonzero, also counts as changed.
    if (!complete || !same_content(after, settled) || read_at(file.get(), settled.size, &beyond, 1) != 0) {
        read.content.clear();
        read.outcome = read_outcome::changed;
        return read;
    }
    read.outcome = read_outcome::whole;
    return read;
}
