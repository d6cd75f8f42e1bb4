# The leak program under the preload library with the log on: its two
# threads took a heap each; each block it freed (one by the thread that did
# not allocate it) has its free line in the log, byte for byte with its
# address; vmheap-log leaks lists each block it kept, with its size, as
# held at shut-down (the replay finds no free of it after its allocation).
#   cmake -DPROGRAM=<leaks> -DPRELOAD=<libvmheap-malloc.so> -DTOOL=<vmheap-log> -DWORK=<folder>
#         -P check_leaks.cmake
file(MAKE_DIRECTORY ${WORK})
set(log ${WORK}/leaks.log)
file(REMOVE ${log})
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${PRELOAD} VMHEAP_LOG=${log} ${PROGRAM}
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM}: status ${status}")
endif()
execute_process(COMMAND ${TOOL} leaks ${log} RESULT_VARIABLE status OUTPUT_VARIABLE leaks ERROR_VARIABLE err)
# Status 1: something is held at shut-down, as here.
if(NOT status EQUAL 1)
  message(FATAL_ERROR "vmheap-log leaks: status ${status}, not 1\n${leaks}${err}")
endif()
# Each thread allocated from a heap of its own.
if(NOT leaks MATCHES "held at shut-down: 0 regions, 2 heaps")
  message(FATAL_ERROR "not a heap for each of the two threads:\n${leaks}")
endif()
file(READ ${log} text)
string(REPLACE "\n" ";" printed "${out}")
set(seen 0)
foreach(line ${printed})
  if(line MATCHES "^freed (0x[0-9a-f]+)$")
    set(expected "\t Heap is freed ${CMAKE_MATCH_1} from heap, handle!\n")
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "no line '${expected}' in ${log}")
    endif()
    math(EXPR seen "${seen} + 1")
  elseif(line MATCHES "^kept (0x[0-9a-f]+) ([0-9]+)$")
    if(NOT leaks MATCHES "block ${CMAKE_MATCH_1}[ \t]+${CMAKE_MATCH_2} bytes")
      message(FATAL_ERROR "vmheap-log leaks does not list ${CMAKE_MATCH_1} of ${CMAKE_MATCH_2} bytes:\n${leaks}")
    endif()
    math(EXPR seen "${seen} + 1")
  endif()
endforeach()
if(NOT seen EQUAL 4)
  message(FATAL_ERROR "the program printed ${seen} blocks, not 4:\n${out}")
endif()
