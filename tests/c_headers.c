/* The public headers a C program includes, compiled as strict C11 with every
 * warning an error: a C++ construct slipping into them fails the build. */
#include "logsink.h"
#include "vmheap_c.h"

unsigned long c_headers_constants(void) {
    return INVALID_HANDLE + HEAP_ERROR_NO_FIT + HEAP_ERROR_LIST_FULL +
           (unsigned long)EXCEPTION_CONTINUE_SEARCH + VMHEAP_VERSION_MAJOR + sizeof(USEDMEMORY) +
           sizeof(GuardFrame);
}
