#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_posix.h"
#include "trust/identity.h"

namespace tw {

std::string seal_private_key(const Key32& private_key) {
    // The file's mode keeps it to its owner; the key itself is stored as it is.
    return to_base64(private_key);
}

std::optional<Key32> open_private_key(const std::string& stored) {
    return key_from_base64(stored);
}

const char* private_key_member() {
    return "private";
}

bool create_private_file(const std::string& path, const std::string& content) {
    // O_EXCL: never write through a file or link someone else put there; 0600 from the start,
    // so there is no moment in which others could read it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write_all_synced(fd, content);
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

}  // namespace tw
