# The shared library exports the sixteen functions, the two guarded-section
# functions, the version and the failure reasons under their C++ names, the
# same under their C names (vmheap_c.h), and nothing else of its own.
#
# With OBJDUMP, LIBRARY is a Windows DLL and its export table is read: there
# each function is exported twice, under its GCC name and under the name a
# caller built for the Microsoft ABI links against, both at the same
# address. With SINK as well, LIBRARY is the log sink, which exports its
# three functions under their C names.
#
# An exported name is a C++ one when GCC decorated it ("_Z..."), a
# Microsoft-ABI one when it begins with "?", and a C name otherwise; each
# kind is compared with its own list below.
cmake_minimum_required(VERSION 3.25)
if(OBJDUMP)
  include(${CMAKE_CURRENT_LIST_DIR}/../cmake/dll_exports.cmake)
  dll_exports(${OBJDUMP} ${LIBRARY} found addresses)
else()
  execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  set(found "")
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-f]+ [TWi] (.+)$")
      list(APPEND found ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_ITEM found _init _fini)
endif()

if(SINK)
  set(expected_c _InitLogFile _LogPrint _LogPrintOne)
  set(expected_cxx "")
else()
  # Exported with C linkage, one name a line.
  set(expected_c
    vmheap_enter_guarded_section
    vmheap_enter_region_section
    vmheap_exp_filter
    vmheap_get_memory_list_head
    vmheap_get_memory_list_next
    vmheap_get_zent_error
    vmheap_heap_alloc
    vmheap_heap_create
    vmheap_heap_free
    vmheap_heap_release
    vmheap_heap_reset
    vmheap_last_reason
    vmheap_leave_guarded_section
    vmheap_mmx_copy_memory
    vmheap_mmx_copy_memory_test
    vmheap_mmx_set_b_memory
    vmheap_mmx_set_dw_memory
    vmheap_mmx_set_w_memory
    vmheap_reason_text
    vmheap_version
    vmheap_virtual_release
    vmheap_virtual_reserve)
  set(expected_cxx
    "EnterGuardedSection(GuardFrame*)"
    "ExpFilter(unsigned long, _EXCEPTION_POINTERS*)"
    "GetMemoryListHead(unsigned long)"
    "GetVmheapReason()"
    "GetVmheapVersion()"
    "GetMemoryListNext(unsigned long)"
    "GetZentError(unsigned long)"
    "HeapAlloc(unsigned long, unsigned long)"
    "HeapCreate(unsigned long*, int&)"
    "HeapFree(unsigned long, void**)"
    "HeapRelease(unsigned long*)"
    "HeapReset(unsigned long)"
    "LeaveGuardedSection(GuardFrame*)"
    "VirtualRelease(unsigned long*)"
    "VmheapReasonText(int)"
    "VirtualReserve(unsigned long*, int&)"
    "mmx_CopyMemory(void*, void*, int)"
    "mmx_CopyMemory_test(void*, void*, int)"
    "mmx_SetBMemory(void*, int, unsigned long)"
    "mmx_SetDWMemory(void*, int, unsigned long)"
    "mmx_SetWMemory(void*, int, unsigned long)")
endif()

set(gcc "")
set(microsoft "")
set(c_names "")
set(index 0)
foreach(name IN LISTS found)
  if(name MATCHES "^_Z")
    list(APPEND gcc ${name})
    if(OBJDUMP)
      list(GET addresses ${index} gcc_address)
      # The function's own name, to pair it with its Microsoft-ABI twin.
      string(REGEX MATCH "^_Z[0-9]+" prefix ${name})
      string(LENGTH ${prefix} skip)
      string(SUBSTRING ${prefix} 2 -1 length)
      string(SUBSTRING ${name} ${skip} ${length} function)
      set(gcc_address_of_${function} ${gcc_address})
    endif()
  elseif(name MATCHES "^\\?")
    list(APPEND microsoft ${name})
  else()
    list(APPEND c_names ${name})
  endif()
  math(EXPR index "${index} + 1")
endforeach()

set(demangled "")
if(gcc)
  execute_process(COMMAND c++filt ${gcc} OUTPUT_VARIABLE demangled)
  string(REPLACE "\n" ";" demangled "${demangled}")
  list(REMOVE_ITEM demangled "")
endif()
foreach(kind demangled c_names)
  if(kind STREQUAL "demangled")
    set(expected ${expected_cxx})
  else()
    set(expected ${expected_c})
  endif()
  list(SORT ${kind})
  list(SORT expected)
  if(NOT "${${kind}}" STREQUAL "${expected}")
    message(FATAL_ERROR "exports differ.\nexpected: ${expected}\nfound:    ${${kind}}")
  endif()
endforeach()

# On Windows every C++ function is exported once more, as an alias of the
# same body. Which decorated names a caller needs is checked against a
# compiled caller (tests/msvc); here each must name a function exported by
# GCC too, at the same address.
if(OBJDUMP)
  list(LENGTH gcc gcc_count)
  list(LENGTH microsoft microsoft_count)
  if(NOT gcc_count EQUAL microsoft_count)
    message(FATAL_ERROR "${gcc_count} GCC names but ${microsoft_count} Microsoft-ABI names: ${microsoft}")
  endif()
  set(index 0)
  foreach(name IN LISTS found)
    if(name MATCHES "^\\?([A-Za-z_0-9]+)@@")
      set(function ${CMAKE_MATCH_1})
      list(GET addresses ${index} address)
      if(NOT DEFINED gcc_address_of_${function})
        message(FATAL_ERROR "${name} has no GCC twin")
      elseif(NOT address STREQUAL gcc_address_of_${function})
        message(FATAL_ERROR "${name} is at ${address}, its GCC twin at ${gcc_address_of_${function}}")
      endif()
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
elseif(microsoft)
  message(FATAL_ERROR "Microsoft-ABI names outside Windows: ${microsoft}")
endif()
list(LENGTH found count)
message(STATUS "exports: the ${count} expected, nothing else")
