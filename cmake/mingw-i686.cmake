# 32-bit Windows build with mingw-w64 (Debian g++-mingw-w64-i686); its tests
# run under Wine (Debian wine, wine32:i386) through wine-run.sh.
#
# The POSIX thread model, so that tests may use std::thread; everything is
# linked statically, so neither the DLLs nor the programs need a mingw
# runtime DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages are looked for in the cross root and, as given, in
# CMAKE_PREFIX_PATH, where a consumer finds an installed vmheap.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Configured without a build type, the DLLs are built as they ship:
# optimised (-O2, where CMake's own Release default is -O3) and stripped.
set(CMAKE_BUILD_TYPE_INIT Release)
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the Release build")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, with a prefix of this build's own. The copy
# of this file in the Windows zip comes without the script: a program built
# with it runs on Windows, or under Wine as the user starts it.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()
