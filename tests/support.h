#pragma once
// Everything the tests share: files, loopback HTTP, waiting on the event loop, and (POSIX) child
// processes.
#include "support_files.h"
#include "support_net.h"
#include "support_wait.h"
#ifndef _WIN32
#include "support_process.h"
#endif
