// The start-up row's floor: a shared library with nothing in it but a call
// into another like it, which it needs, as libvmheap needs liblogsink. A
// program that preloads the pair pays the dynamic loader's cost of two
// more libraries, which no work of the library's own can save.
extern "C" void vmheap_bench_floor_leaf();
extern "C" __attribute__((visibility("default"))) void vmheap_bench_floor() { vmheap_bench_floor_leaf(); }
