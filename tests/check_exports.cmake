# The shared library exports the sixteen functions and the two guarded-
# section functions, and nothing else of its own.
#
# With OBJDUMP, LIBRARY is a Windows DLL and its export table is read; with
# SINK as well, LIBRARY is the log sink, which exports its three functions.
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${LIBRARY}")
  endif()
  string(REGEX REPLACE ".*\\[Ordinal/Name Pointer\\] Table\n" "" table "${table}")
  string(REGEX REPLACE "\n\n.*" "" table "${table}")
  string(REPLACE "\n" ";" lines "${table}")
  set(found "")
  foreach(line ${lines})
    if(line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
      list(APPEND found ${CMAKE_MATCH_1})
    endif()
  endforeach()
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
endif()
if(SINK)
  list(SORT found)
  if(NOT found STREQUAL "_InitLogFile;_LogPrint;_LogPrintOne")
    message(FATAL_ERROR "sink exports differ: ${found}")
  endif()
  message(STATUS "sink exports: the 3 expected, nothing else")
  return()
endif()
execute_process(COMMAND c++filt ${found} OUTPUT_VARIABLE demangled)
string(REPLACE "\n" ";" demangled "${demangled}")
list(REMOVE_ITEM demangled "" _init _fini)
list(SORT demangled)
set(expected
  "EnterGuardedSection(GuardFrame*)"
  "ExpFilter(unsigned long, _EXCEPTION_POINTERS*)"
  "GetMemoryListHead(unsigned long)"
  "GetMemoryListNext(unsigned long)"
  "GetZentError(unsigned long)"
  "HeapAlloc(unsigned long, unsigned long)"
  "HeapCreate(unsigned long*, int&)"
  "HeapFree(unsigned long, void**)"
  "HeapRelease(unsigned long*)"
  "HeapReset(unsigned long)"
  "LeaveGuardedSection(GuardFrame*)"
  "VirtualRelease(unsigned long*)"
  "VirtualReserve(unsigned long*, int&)"
  "mmx_CopyMemory(void*, void*, int)"
  "mmx_CopyMemory_test(void*, void*, int)"
  "mmx_SetBMemory(void*, int, unsigned long)"
  "mmx_SetDWMemory(void*, int, unsigned long)"
  "mmx_SetWMemory(void*, int, unsigned long)")
list(SORT expected)
if(NOT demangled STREQUAL expected)
  message(FATAL_ERROR "exports differ.\nexpected: ${expected}\nfound:    ${demangled}")
endif()
message(STATUS "exports: the 18 expected, nothing else")
