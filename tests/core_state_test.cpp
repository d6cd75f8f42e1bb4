#include "support/library_fixture.h"
