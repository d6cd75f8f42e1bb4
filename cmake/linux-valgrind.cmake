# x86-64 Linux build whose test programs run under valgrind memcheck
# (`make check-valgrind`): ctest starts each of them through the emulator
# below. CMake before 3.28 uses an emulator only in a cross build, and naming
# the system makes this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The platform layer tells memcheck that reserved pages are the program's
# own (see src/boundary/posix_mprotect.cpp).
set(CMAKE_CXX_FLAGS_INIT "-DVMHEAP_VALGRIND")

# - error-exitcode: any error fails the test, leaks included.
# - allregs-at-mem-access: a fault the guarded sections resume must find
#   every register as it was; by default valgrind keeps only the stack and
#   frame pointers exact at memory accesses, and the access runs again with
#   stale registers.
# - trace-children=no, with every death test in the "threadsafe" style:
#   death-test children re-execute the program and run natively, so a child
#   meant to die of a fault is not reported (and its exit status is not
#   replaced by memcheck's). Other forked children stay under memcheck.
# - fair-sched: valgrind runs one thread at a time, and by default hands
#   the turn to whichever thread grabs it first after a system call. A
#   thread that makes a system call at every step (a call that writes its
#   line with pwrite, over and over) then wins every turn, and a thread
#   woken beside it can wait for a turn past the test's deadline: the exit
#   race's children were found at their 20 s alarm with the main thread
#   back from the futex wake-up that gives back a lock at shut-down, still
#   waiting for its turn while the workers wrote line after line. The fair
#   scheduler gives the turns round robin, as the kernel shares the cores.
# - valgrind.supp: the false positives, each explained there.
set(CMAKE_CROSSCOMPILING_EMULATOR env GTEST_DEATH_TEST_STYLE=threadsafe valgrind -q --fair-sched=yes --error-exitcode=1 --vex-iropt-register-updates=allregs-at-mem-access
    --trace-children=no --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --suppressions=${CMAKE_CURRENT_LIST_DIR}/valgrind.supp)
