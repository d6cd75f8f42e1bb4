// The string moves' page loop (see blocks.h). One function, its state in
// registers: a load from the stack just after a run of stores can have the
// page offset of one of them and wait on it.
#include <cstddef>

#include "mmx/blocks.h"
#include "mmx/moves.h"

namespace vmheap::mmx {

[[gnu::target("mmx")]] void copy_periods_strings(Byte* d, const Byte* s, std::size_t periods) {
    for (; periods > 0; --periods, d += kPage, s += kPage) {
        move_unit(d, s, 0, 32);
        copy_run_strings(d + 32, s + 32, kPage - 32);
    }
}

}  // namespace vmheap::mmx
