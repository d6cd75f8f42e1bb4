# Runs `vmheap-log check` on every mem.log the other tests left under DIR.
# Each must be consistent (0) or a crash's (2): a process that died, as the
# death tests' children do. White-box tests call the internal handle
# operations on their own, hence --white-box. The log sink's own tests
# write lines of their own through the sink, not the library's: they are
# left out.
#   cmake -DTOOL=<vmheap-log> -DDIR=<testrun> -P check_logs.cmake
file(GLOB_RECURSE found ${DIR}/*mem.log)
set(logs "")
foreach(log IN LISTS found)
  get_filename_component(name ${log} NAME)
  file(RELATIVE_PATH program ${DIR} ${log})
  if(name STREQUAL "mem.log" AND NOT program MATCHES "^logsink_")
    list(APPEND logs ${log})
  endif()
endforeach()
set(consistent 0)
set(crashed 0)
set(bad 0)
foreach(log IN LISTS logs)
  execute_process(COMMAND ${TOOL} check --white-box ${log}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0)
    math(EXPR consistent "${consistent} + 1")
  elseif(status EQUAL 2)
    math(EXPR crashed "${crashed} + 1")
  else()
    math(EXPR bad "${bad} + 1")
    message("${err}${out}")
  endif()
endforeach()
list(LENGTH logs count)
message("${count} logs: ${consistent} consistent, ${crashed} ending in a crash, ${bad} rejected")
if(bad GREATER 0)
  message(FATAL_ERROR "vmheap-log check rejected ${bad} logs the library wrote")
endif()
