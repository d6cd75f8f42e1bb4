// The version the library was built as, from the project's version.
#include "vmheap.h"
#include "vmheap_version.h"

const char* GetVmheapVersion() { return VMHEAP_VERSION_STRING; }
