// The reader: a buffer refilled a chunk at a time with read(2), lines cut
// at line feeds and zero bytes, each kept to its first kKeptBytes.
#include "reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vmlog {

namespace {

constexpr std::size_t kChunk = 1 << 20;  // bytes read at a time

// Windows reads the log as bytes (a text-mode read drops a CR before each
// LF and stops at a 0x1A), and has no exec to keep the descriptor from.
#if defined(_WIN32)
constexpr int kOpenFlags = O_RDONLY | O_BINARY;
#else
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC;
#endif

// Reads more of the file behind what the buffer holds from `at`, dropping
// the bytes before `at`. False when nothing more comes.
bool refill(LineReader& r) {
    if (r.atEnd) return false;
    if (r.fd < 0) {
        r.atEnd = true;
        return false;
    }
    if (r.at > 0) {
        r.buffer.erase(0, r.at);
        r.at = 0;
    }
    const std::size_t kept = r.buffer.size();
    r.buffer.resize(kept + kChunk);
    for (;;) {
        const ssize_t n = ::read(r.fd, &r.buffer[kept], kChunk);
        if (n > 0) {
            r.buffer.resize(kept + static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) r.error = std::strerror(errno);
        r.buffer.resize(kept);
        r.atEnd = true;
        return false;
    }
}

// Bytes available from `at`, refilling until at least `want` are there or
// the file ends.
std::size_t available(LineReader& r, std::size_t want) {
    while (r.buffer.size() - r.at < want && refill(r)) {
    }
    return r.buffer.size() - r.at;
}

const std::string& unterminated() {
    static const std::string text = text_of(Kind::ReserveFailed).format;
    return text;
}

// Skips a run of zero bytes; true when more of the log follows it.
bool skip_zeros(LineReader& r, std::uint64_t& count) {
    count = 0;
    for (;;) {
        while (r.at < r.buffer.size() && r.buffer[r.at] == '\0') {
            ++r.at;
            ++count;
        }
        if (r.at < r.buffer.size()) return true;
        if (!refill(r)) return false;
    }
}

void keep(LogLine& line, const char* from, std::size_t n) {
    const std::size_t room = kKeptBytes - line.text.size();
    line.text.append(from, n < room ? n : room);
    line.bytes += n;
}

}  // namespace

bool open_log(LineReader& reader, const std::string& path, std::string& error) {
    reader = LineReader{};
    if (path == "-") {
        reader.fd = STDIN_FILENO;
    } else {
        const int fd = ::open(path.c_str(), kOpenFlags);
        if (fd < 0) {
            const int cause = errno;
            // Windows refuses to open a folder at all.
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                error = path + " is a folder, not a log";
            } else {
                error = "cannot read " + path + ": " + std::strerror(cause);
            }
            return false;
        }
        reader.fd = fd;
        reader.ownsFd = true;
    }
    struct stat st {};
    if (::fstat(reader.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        error = (path == "-" ? std::string("standard input") : path) + " is a folder, not a log";
        close_log(reader);
        return false;
    }
    // Read the first bytes now, so that a file that cannot be read is told
    // before any command starts.
    available(reader, 1);
    if (!reader.error.empty()) {
        error = "cannot read " + (path == "-" ? std::string("standard input") : path) + ": " + reader.error;
        close_log(reader);
        return false;
    }
    return true;
}

LineReader string_reader(std::string contents) {
    LineReader reader;
    reader.buffer = std::move(contents);
    reader.atEnd = true;
    return reader;
}

void close_log(LineReader& reader) {
    if (reader.ownsFd && reader.fd >= 0) ::close(reader.fd);
    reader.fd = -1;
    reader.ownsFd = false;
}

bool rewind_log(LineReader& reader) {
    if (reader.fd < 0) {
        reader.at = 0;
    } else {
        struct stat st {};
        if (::fstat(reader.fd, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(reader.fd, 0, SEEK_SET) != 0) {
            return false;
        }
        reader.buffer.clear();
        reader.at = 0;
        reader.atEnd = false;
    }
    reader.number = 1;
    reader.lastNumber = 0;
    reader.error.clear();
    return true;
}

bool next_line(LineReader& r, LogLine& line) {
    line.kind = Kind::Unknown;
    line.values.clear();
    line.text.clear();
    line.bytes = 0;
    line.cut = false;
    line.zeros = false;
    if (available(r, 1) == 0) return false;

    if (r.buffer[r.at] == '\0') {
        std::uint64_t count = 0;
        if (!skip_zeros(r, count)) return false;  // zeros to the end: space never written
        line.zeros = true;
        line.bytes = count;
        line.number = r.number;
        r.lastNumber = r.number;
        return true;
    }

    line.number = r.number;
    const std::string& reserveFailed = unterminated();
    if (available(r, reserveFailed.size()) >= reserveFailed.size() &&
        r.buffer.compare(r.at, reserveFailed.size(), reserveFailed) == 0) {
        keep(line, &r.buffer[r.at], reserveFailed.size());
        r.at += reserveFailed.size();
    } else {
        for (;;) {
            const char* from = r.buffer.data() + r.at;
            const std::size_t n = r.buffer.size() - r.at;
            const char* feed = static_cast<const char*>(std::memchr(from, '\n', n));
            const std::size_t upto = feed != nullptr ? static_cast<std::size_t>(feed - from) + 1 : n;
            const char* zero = static_cast<const char*>(std::memchr(from, '\0', upto));
            if (zero != nullptr) {  // the line stops where zero bytes begin
                const std::size_t part = static_cast<std::size_t>(zero - from);
                keep(line, from, part);
                r.at += part;
                line.cut = true;
                break;
            }
            keep(line, from, upto);
            r.at += upto;
            if (feed != nullptr) {
                ++r.number;
                break;
            }
            if (!refill(r)) {  // the file ends inside the line
                line.cut = true;
                break;
            }
        }
    }
    r.lastNumber = line.number;
    if (r.recognising && !line.cut) recognise(line);
    return true;
}

std::vector<LogLine> split_log(const std::string& contents) {
    LineReader reader = string_reader(contents);
    std::vector<LogLine> lines;
    LogLine line;
    while (next_line(reader, line)) lines.push_back(line);
    return lines;
}

}  // namespace vmlog
