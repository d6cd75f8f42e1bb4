// The folder of the running test program on Windows: the build puts the
// DLLs that the tests load beside it.
#pragma once

#include <windows.h>

#include <string>

namespace vmheap::test {

inline std::string program_directory() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string directory(path, length);
    return directory.substr(0, directory.rfind('\\'));
}

}  // namespace vmheap::test
