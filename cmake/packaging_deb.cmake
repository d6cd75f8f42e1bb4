# The Debian packages of a Linux build, as Debian splits a library:
#   libvmheap0      the shared libraries, libvmheap-malloc's too (component "runtime"),
#   libvmheap-dev   headers, the .so links, the static libraries, vmheap.pc
#                   and the CMake package (component "dev"),
#   vmheap-tools    vmheap-log and its man page (component "tools"),
# and libvmheap0-dbgsym and vmheap-tools-dbgsym, the debug symbols of the
# first and the last ("runtime-debug", "tools-debug"). Each holds its
# copyright file in Debian's format and its changelog.Debian.gz. The
# binaries are stripped; the shlibs file asks for this version or later;
# the runtime package activates the ldconfig trigger (CPack's maintainer
# scripts, which it writes for any package of shared libraries, run
# ldconfig as well).
#
# Included from the top CMakeLists.txt before include(CPack), on POSIX only.

set(VMHEAP_DEB_MAINTAINER "vmheap maintainers <maintainers@users.noreply.c-seed-121e628b.example>")
set(VMHEAP_DEB_RELEASE 1)
set(VMHEAP_DEB_VERSION ${PROJECT_VERSION}-${VMHEAP_DEB_RELEASE})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VMHEAP_DEB_ARCHITECTURE i386)
else()
  set(VMHEAP_DEB_ARCHITECTURE amd64)
endif()

# --- what only the packages hold ---------------------------------------------
# Installed by a component's own install (as CPack makes each package), not
# by a plain `cmake --install`: a prefix of one's own needs no Debian files.
set(VMHEAP_DEB_FILES ${PROJECT_BINARY_DIR}/debian)
# The changelog's date: the configure's, or SOURCE_DATE_EPOCH's when set.
string(TIMESTAMP VMHEAP_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${VMHEAP_DEB_FILES}/changelog.Debian @ONLY)
find_program(VMHEAP_GZIP gzip REQUIRED)
# -n: no name or time stamp in the header, so that the same text gives the
# same bytes.
add_custom_command(OUTPUT ${VMHEAP_DEB_FILES}/changelog.Debian.gz
  COMMAND ${VMHEAP_GZIP} -9 -n -c ${VMHEAP_DEB_FILES}/changelog.Debian > ${VMHEAP_DEB_FILES}/changelog.Debian.gz
  DEPENDS ${VMHEAP_DEB_FILES}/changelog.Debian
  VERBATIM)
add_custom_target(vmheap_deb_files ALL DEPENDS ${VMHEAP_DEB_FILES}/changelog.Debian.gz)
set(package_runtime libvmheap0)
set(package_dev libvmheap-dev)
set(package_tools vmheap-tools)
set(package_runtime-debug libvmheap0-dbgsym)
set(package_tools-debug vmheap-tools-dbgsym)
set(VMHEAP_DEB_COMPONENTS runtime dev tools runtime-debug tools-debug)
foreach(component ${VMHEAP_DEB_COMPONENTS})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${VMHEAP_DEB_FILES}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_${component}} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# The debug symbols, split from the build tree's binaries; the packaged
# binaries are stripped. (CPack's own split, CPACK_DEBIAN_DEBUGINFO_PACKAGE,
# writes md5sums that name its scratch paths and no copyright file, which
# lintian refuses.)
foreach(pair runtime-debug:vmheap runtime-debug:logsink runtime-debug:vmheap_malloc tools-debug:vmheap-log)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 target)
  install(CODE "set(BINARY \"$<TARGET_FILE:${target}>\")
    set(READELF \"${CMAKE_READELF}\")
    set(OBJCOPY \"${CMAKE_OBJCOPY}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/debian/debug_symbols.cmake\")"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# --- the packages --------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VMHEAP_DEB_COMPONENTS})
set(CPACK_STRIP_FILES ON)
# Each package's synopsis is the first line of its description.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VMHEAP_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VMHEAP_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VMHEAP_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE vmheap)
# Control files owned by root, mode 0644 (0755 for scripts).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The dependencies on the C and C++ runtimes, with their versions, from
# what the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file (of the one package with shared libraries).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# libvmheap-dev and each debug package depend on their package of the same
# version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_RUNTIME-DEBUG_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS-DEBUG_DEPENDS tools)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${package_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "reserved regions that commit on first touch, sub-heaps, MMX copies
vmheap is a small memory-management library for x86 processes. It reserves
regions of address space under small integer handles and commits each page
on its first touch inside a guarded section; it builds sub-heaps on such
regions (best fit in 32-byte granules, merging on free, a walk of the blocks
in use) and copies blocks with MMX moves. Every change of state is written
as one line to mem.log through its logging library, logsink.
.
This package holds the shared libraries libvmheap.so.0 and liblogsink.so.0,
and libvmheap-malloc.so.0, which serves the malloc family of any program
from vmheap heaps (LD_PRELOAD, or linked).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${package_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "reserved regions, sub-heaps and MMX copies (development files)
vmheap is a small memory-management library for x86 processes: regions of
address space that commit each page on its first touch, sub-heaps on them,
and MMX block copies, with every change of state logged to mem.log.
.
This package holds what a program is built with: the C++ and C headers,
the links to the shared libraries, the static libraries, vmheap.pc for
pkg-config and the CMake package (find_package(vmheap)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${package_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "replay and check the logs of the vmheap library
vmheap is a small memory-management library for x86 processes that writes
every change of its state as one line to mem.log.
.
vmheap-log reads such a log back into the state it describes (handles,
regions and their committed pages, heaps and their blocks) and checks each
line against the library's rules. It reports counts and failures, what was
still held at shut-down, and draws a heap as an SVG picture; its reports
are text or JSON.")

foreach(component runtime tools)
  string(TOUPPER ${component}-debug upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package_${component}-debug})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION debug)
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "debug symbols for ${package_${component}}
The debug symbols of the binaries of ${package_${component}}, by build ID
in /usr/lib/debug/.build-id, where debuggers look for them.")
endforeach()
