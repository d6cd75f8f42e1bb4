/*
 * Defines the log's shared state, initially off, so lines before open() are dropped.
 */
#include "boundary/log.h"

namespace vmheap::log {
const char* g_path = "";
bool g_on = false;
}
