// Blocks kept and blocks freed, from two threads, for the log test: prints
// each block's address and what became of it, so that the test can find
// the free lines (and their absence) in the log, byte for byte, and the
// kept blocks in what vmheap-log reports as held at shut-down.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <thread>

int main() {
    void* kept = malloc(1000);
    void* freed_here = malloc(5000);
    void* freed_there = nullptr;
    void* kept_there = nullptr;
    std::thread other([&] {
        freed_there = malloc(300);
        kept_there = malloc(40);
        free(freed_here);  // a block of the main thread's heap
    });
    other.join();
    memset(kept, 1, 1000);
    printf("kept %p 1024\n", kept);
    printf("kept %p 64\n", kept_there);
    printf("freed %p\n", freed_here);
    printf("freed %p\n", freed_there);
    fflush(stdout);
    free(freed_there);  // a block of the other thread's heap
    return 0;
}
