// fork in a threaded program: four threads allocate and free without a
// pause while the main thread forks twenty children. Each child finds the
// allocator usable (no lock left held by a thread that is not there),
// allocates, frees and starts a thread of its own, and its exit status
// says whether every block held its pattern.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

bool churn_once(size_t seed) {
    void* blocks[32];
    for (size_t i = 0; i < 32; ++i) {
        const size_t size = 1 + (seed * 131 + i * 977) % 5000;
        blocks[i] = malloc(size);
        memset(blocks[i], static_cast<int>(i), size);
    }
    bool ok = true;
    for (size_t i = 0; i < 32; ++i) {
        const size_t size = 1 + (seed * 131 + i * 977) % 5000;
        const auto* bytes = static_cast<unsigned char*>(blocks[i]);
        for (size_t j = 0; j < size; ++j) ok = ok && bytes[j] == i;
        blocks[i] = realloc(blocks[i], size * 2);
        ok = ok && static_cast<unsigned char*>(blocks[i])[size - 1] == i;
        free(blocks[i]);
    }
    return ok;
}

int child() {
    bool ok = churn_once(7);
    std::thread helper([&ok] { ok = churn_once(11) && ok; });
    helper.join();
    return ok ? 0 : 1;
}

}  // namespace

int main() {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i] {
            for (size_t round = 0; !g_stop.load(); ++round) churn_once(round + static_cast<size_t>(i));
        });
    }
    int good = 0;
    for (int i = 0; i < 20; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(child());
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++good;
    }
    g_stop = true;
    for (std::thread& t : threads) t.join();
    printf("children that ran as they should: %d of 20\n", good);
    return good == 20 ? 0 : 1;
}
