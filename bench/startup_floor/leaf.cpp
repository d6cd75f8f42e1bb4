// The library the start-up floor's empty library needs (empty.cpp).
extern "C" __attribute__((visibility("default"))) void vmheap_bench_floor_leaf() {}
