# Runs the tour in RUN and reads its log back: check, summary, and a map of
# the first heap it creates.
#   cmake -DTOUR=<tour> -DTOOL=<vmheap-log> -DRUN=<directory> -P check_tour.cmake
file(REMOVE_RECURSE ${RUN})
file(MAKE_DIRECTORY ${RUN})
execute_process(COMMAND ${TOUR} WORKING_DIRECTORY ${RUN} RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the tour failed: ${status}")
endif()
foreach(command check summary)
  execute_process(COMMAND ${TOOL} ${command} mem.log WORKING_DIRECTORY ${RUN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "vmheap-log ${command} on the tour's log: ${status}")
  endif()
endforeach()
file(STRINGS ${RUN}/mem.log created REGEX "Heap is created")
if(created)
  list(GET created 0 first)
  string(REGEX MATCH "handle = ([0-9]+)" match "${first}")
  execute_process(COMMAND ${TOOL} map mem.log --heap ${CMAKE_MATCH_1} -o tour-heap.svg WORKING_DIRECTORY ${RUN}
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT EXISTS ${RUN}/tour-heap.svg)
    message(FATAL_ERROR "vmheap-log map on the tour's log: ${status} ${err}")
  endif()
endif()
