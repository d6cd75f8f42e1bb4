// Finding one mapping in /proc/self/maps. Each line begins
// "low-high perms ..." in hexadecimal, in rising order of address; the rest
// of the line (the offset, the device, the path) is skipped, however long.
// The list is read in small pieces straight into a buffer on the stack.
#include "boundary/posix_maps.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace vmheap::platform {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads one line's first fields, a character at a time.
struct LineReader {
    enum Field { Low, High, Read, Write, Rest } field = Low;
    std::uintptr_t low = 0, high = 0;
    bool writable = false;

    // Takes one character; true at the end of a line.
    bool take(char c) {
        if (c == '\n') return true;
        switch (field) {
            case Low:
                if (c == '-')
                    field = High;
                else
                    low = low * 16 + static_cast<std::uintptr_t>(hex_digit(c));
                break;
            case High:
                if (c == ' ')
                    field = Read;
                else
                    high = high * 16 + static_cast<std::uintptr_t>(hex_digit(c));
                break;
            case Read: field = Write; break;
            case Write:
                writable = c == 'w';
                field = Rest;
                break;
            case Rest: break;
        }
        return false;
    }
};

}  // namespace

bool find_mapping(std::uintptr_t address, Mapping* mapping) {
    const int saved = errno;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = saved;
        return false;
    }
    bool found = false, past = false;
    std::uintptr_t floor = 0;
    LineReader line;
    char buffer[256];
    ssize_t n;
    while (!found && !past && (n = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n && !found && !past; ++i) {
            if (!line.take(buffer[i])) continue;
            if (address >= line.low && address < line.high) {
                *mapping = Mapping{floor, line.low, line.high, line.writable};
                found = true;
            } else if (line.low > address) {
                past = true;
            } else {
                floor = line.high;
            }
            line = LineReader{};
        }
    }
    close(fd);
    errno = saved;
    return found;
}

}  // namespace vmheap::platform
