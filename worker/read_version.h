#pragma once
// Reading an open file as one version of it. An export may be rewriting the file while it is read,
// and a write sets the file's times as it begins, not as it ends: so a file counts as one version
// only once it has been left alone for a moment, and only when its facts are the same before and
// after the read.
#include "worker/below_root.h"

#include <chrono>
#include <string>

// How long a file must have been left alone before it is read as a version of itself; a write
// still under way shows times younger than this, unless its writer has been held up for longer
// (on a busy machine a writer is held up mid-write for a tenth of a second now and then).
inline constexpr auto SETTLE_TIME = std::chrono::milliseconds(300);

// How long until the file as `facts` describe it has been left alone for SETTLE_TIME (zero: it has).
std::chrono::milliseconds time_to_settle(const entry_facts &facts);

// True when `a` and `b`, read of one open file, say that its bytes are the same: it was neither
// written, truncated nor grown in between. A file renamed over it leaves its bytes as they were.
bool same_content(const entry_facts &a, const entry_facts &b);

enum class read_outcome {
    whole,   // `content` is the version that `facts` describe
    changed, // it changed while it was read
    failed,  // it could not be read
};

struct version_read {
    read_outcome outcome = read_outcome::failed;
    std::string content;
    entry_facts facts;
};

// Reads the file whole; `settled`: its facts, read when it had been left alone long enough.
version_read read_one_version(const open_file &file, const entry_facts &settled);

// Reads `into.size()` bytes from `offset`; false when the file ends first or fails.
bool read_exactly(const open_file &file, std::uint64_t offset, std::string &into);
