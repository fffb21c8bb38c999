#pragma once
// POSIX file descriptors: what the settings file and the identity file both need.

#include <string>

namespace tw {

// Writes all of `content` to `fd` (going on after interrupted writes) and flushes it to the disk;
// false when any of it fails. The descriptor stays open.
bool write_all_synced(int fd, const std::string& content);

}  // namespace tw
