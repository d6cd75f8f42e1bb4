# Fails on an include that runs up a layer of src/.
#   cmake -DSOURCE=<a tree with src/> -P check_layers.cmake
#
# The layers, lowest first. A file may include the public headers
# (include/, named without a folder), the files of its own layer and those
# of the layers below it, never one above:
#   logsink   the log sink, a library of its own
#   boundary  the platform layer: memory, faults, locks, the library's log calls
#   core      state, start-up and shut-down, the handle table
#   regions   reservations and the fault filter
#   heap      sub-heaps: records, index, allocation, release, validator
#   capi      the C interface, on the public C++ header alone
#   entry     the entry points that load and unload drive
# Two folders stand apart and include only themselves (and the public
# headers): mmx, the copies and fills, and malloc, the malloc family on the
# public C interface (libvmheap-malloc).
set(layers logsink boundary core regions heap capi entry)
set(apart mmx malloc)

if(NOT SOURCE)
  message(FATAL_ERROR "usage: cmake -DSOURCE=<tree> -P check_layers.cmake")
endif()
file(GLOB_RECURSE files RELATIVE ${SOURCE}/src ${SOURCE}/src/*.h ${SOURCE}/src/*.cpp)
if(NOT files)
  message(FATAL_ERROR "no sources under ${SOURCE}/src")
endif()

set(upward "")
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" from ${file})
  list(FIND layers ${from} from_rank)
  list(FIND apart ${from} from_apart)
  if(from_rank EQUAL -1 AND from_apart EQUAL -1)
    string(APPEND upward "  src/${file}: its folder is in no layer\n")
    continue()
  endif()
  file(STRINGS ${SOURCE}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+/[^\"]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" target "${line}")
    string(REGEX MATCH "^[^/]+" to ${target})
    list(FIND layers ${to} to_rank)
    if(NOT from_apart EQUAL -1 OR NOT to_rank GREATER -1)
      set(allowed OFF)
      if(to STREQUAL from)
        set(allowed ON)
      endif()
    elseif(to_rank GREATER from_rank)
      set(allowed OFF)
    else()
      set(allowed ON)
    endif()
    if(NOT allowed)
      string(APPEND upward "  src/${file} (${from}) includes ${target} (${to})\n")
    endif()
  endforeach()
endforeach()

if(upward)
  message(FATAL_ERROR "includes that run up a layer (order: ${layers}; ${apart} apart):\n${upward}")
endif()
list(LENGTH files count)
message(STATUS "${count} files of src/ keep to the layers")
