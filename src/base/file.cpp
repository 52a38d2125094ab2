/*
 * Reads through a raw descriptor until read reports the end, so the size from fstat only spares
 * reallocations and a zero or outdated one loses nothing.
 */
#include "base/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::optional<std::string> read_file(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string bytes;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // A signal that arrives before any byte was read is no failure; the read is repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        ::close(fd);
        // Reading a folder fails with EISDIR here.
        if (got < 0) {
            // Bytes gathered before the error are dropped, not passed off as the whole file.
            return std::nullopt;
        }
        return bytes;
    }
}
