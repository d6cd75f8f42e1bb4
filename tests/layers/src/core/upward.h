// A planted fault for the layering check: core includes a heap header.
#pragma once

#include "heap/heap.h"
