#pragma once
// The gzip form of a file's version for a reply: kept from an earlier request, joined where one
// is being made for someone else, or made now, a slice per turn of the event loop, from the file
// read as one version or not at all. Everyone asking for the same version meanwhile waits for the
// same compression, and it stops when they all have gone.
#include "worker/compression.h"
#include "worker/find_requested.h"

#include <memory>
#include <string>

struct worker_state;

// `waiter` gets the form once it is there (at once, when it is kept). False when the file could
// not be read as one version: nothing waits then, and the reply is "try again".
bool ask_gzip_form(worker_state &worker, found &what, std::shared_ptr<const std::string> plain_in_memory, gzip_waiter waiter);
