// The benchmark's rows. Each register_* function registers its
// benchmarks and the ratios it adds to the closing table.
#pragma once

namespace bench {

void register_heap_rows();     // 1 heap churn beside glibc and mimalloc, 2 scaling with list length
void register_fault_rows();    // 3 commit on fault beside its floors and its pieces; faults per page
void register_copy_rows();     // 4 copies beside memcpy and a bare MMX loop
void register_log_rows();      // 5 the log sink beside snprintf and write(2)
void register_lock_rows();     // 6 the lock on its own and in the cheapest call, 7 under
                               // contention, 8 threads on heaps of their own and on one
void register_startup_rows();  // start-up of a program that does nothing, with the library and without
void register_logline_rows();  // 2M heap lines from a fresh process beside snprintf and write(2)

// Rows 7 and 8 in full, measured with whole threads outside Google
// Benchmark, with the processor's model and flags.
void print_thread_rows();

// Rows 2 and 4 in full, every length, size and offset, before the closing
// table. print_scaling also measures the heap figures taken outside Google
// Benchmark: the pair with VMHEAP_LOG=off (in a child process, since the
// library reads the variable at load), the oldest-first drain and the
// index's memory.
void print_scaling();

// The child process print_scaling starts: when argv asks for it, runs the
// churn with `live` blocks, prints ns per pair and answers true.
bool run_heap_child(int argc, char** argv);
// The log-line row's child: writes its lines, prints ns per line and
// answers true when argv asks for it.
bool run_lines_child(int argc, char** argv);
void print_copy_matrix();

// Empties mem.log by opening it again, so that a long run's lines do not
// pile up on disk. Call it outside the timed part.
void restart_log();

// Repetitions of every benchmark; the table takes each figure's median.
constexpr int kRepetitions = 5;

}  // namespace bench
