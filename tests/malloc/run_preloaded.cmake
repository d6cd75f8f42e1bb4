# Runs a program as it is and under the preload library, with the log off
# and with it on, and fails unless all three runs end with status 0 and
# print the same lines. The logged run's log must then read back
# consistent, and end with the library's shut-down line: nothing called a
# heap after the library shut down. A program that forks is the exception:
# its children write their lines into the same log, which vmheap-log reads
# as one process's (SHARED_LOG=ON skips the check).
# RUNNER, when set, runs the preloaded runs (valgrind, say).
#   cmake -DPROGRAM=<command;args> -DPRELOAD=<libvmheap-malloc.so> -DTOOL=<vmheap-log>
#         -DWORK=<folder> [-DSHARED_LOG=ON] [-DRUNNER=<command;args>] -P run_preloaded.cmake
foreach(var PROGRAM PRELOAD TOOL WORK)
  if(NOT ${var})
    message(FATAL_ERROR "run_preloaded.cmake: ${var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK})
set(log ${WORK}/preloaded.log)
file(REMOVE ${log})

function(run_once name runner)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ARGN} ${runner} ${PROGRAM}
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: status ${status}\n${out}\n${err}")
  endif()
  set(${name} "${out}" PARENT_SCOPE)
endfunction()

run_once(plain "" --unset=LD_PRELOAD)
run_once(log_off "${RUNNER}" LD_PRELOAD=${PRELOAD} VMHEAP_LOG=off)
run_once(log_on "${RUNNER}" LD_PRELOAD=${PRELOAD} VMHEAP_LOG=${log})
foreach(run log_off log_on)
  if(NOT "${${run}}" STREQUAL "${plain}")
    message(FATAL_ERROR "preloaded (${run}) printed\n${${run}}\nwhere the program alone printed\n${plain}")
  endif()
endforeach()

if(SHARED_LOG)
  message(STATUS "the same output in all three runs")
  return()
endif()
execute_process(COMMAND ${TOOL} check ${log} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "vmheap-log check ${log}: status ${status}\n${out}${err}")
endif()
file(STRINGS ${log} lines)
list(GET lines -1 last)
if(NOT last STREQUAL "Library is released!")
  message(FATAL_ERROR "the log ends with '${last}', not the shut-down line")
endif()
list(LENGTH lines count)
message(STATUS "the same output in all three runs; ${count} lines logged, consistent")
