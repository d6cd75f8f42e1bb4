# What the install and package checks share: the README's C example, and
# running a consumer in a directory of its own.
#
# write_readme_example(README OUT): writes the first C block of README to
# OUT, as a reader would copy it.
function(write_readme_example readme out)
  file(READ ${readme} text)
  string(FIND "${text}" "```c\n" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "README.md has no C example")
  endif()
  math(EXPR begin "${begin} + 5")
  string(SUBSTRING "${text}" ${begin} -1 example)
  string(FIND "${example}" "```" end)
  string(SUBSTRING "${example}" 0 ${end} example)
  file(WRITE ${out} "${example}")
endfunction()

# run_consumer(NAME PROGRAM KIND): runs PROGRAM (through EMULATOR, when set)
# in WORK/run-NAME and fails on a status other than 0. For KIND "c", the
# README's example: it printed the version VERSION, its log is a whole one
# (the start-up line first, the shut-down line last) and, with TOOL, passes
# `vmheap-log check`, and the README's map example (with README) draws its
# heap at its failed allocation.
function(run_consumer name program kind)
  set(dir ${WORK}/run-${name})
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${EMULATOR} ${program} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} answered ${rc}\n${out}${err}")
  endif()
  if(NOT kind STREQUAL "c")
    return()
  endif()
  if(NOT out MATCHES "^vmheap ${VERSION}, built against ${VERSION}\r?\n")
    message(FATAL_ERROR "${name} printed no version ${VERSION}:\n${out}")
  endif()
  file(STRINGS ${dir}/mem.log lines)
  list(GET lines 0 first)
  list(GET lines -1 last)
  set(startup "Library is Initialized,\t one page memory is [0-9]+ bytes,\t total handle number:128,\t")
  string(APPEND startup " virtual memory number:64,\t heap memory number:64!")
  if(NOT first MATCHES "^${startup}$" OR NOT last STREQUAL "Library is released!")
    message(FATAL_ERROR "${name}: the log is not a whole one:\n${first}\n...\n${last}")
  endif()
  if(TOOL)
    execute_process(COMMAND ${TOOL} check mem.log WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${name}: vmheap-log check answered ${rc}: ${out}")
    endif()
    # The README's map example draws this program's heap at its failed
    # allocation.
    if(README)
      file(READ ${README} text)
      if(NOT text MATCHES "vmheap-log map mem.log --heap ([0-9]+) --at ([0-9]+) -o heap.svg")
        message(FATAL_ERROR "README.md has no map example")
      endif()
      execute_process(COMMAND ${TOOL} map mem.log --heap ${CMAKE_MATCH_1} --at ${CMAKE_MATCH_2} -o -
                      WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE svg ERROR_VARIABLE err)
      set(title "<title>heap ${CMAKE_MATCH_1} at line ${CMAKE_MATCH_2}: allocation failed (no fit)</title>")
      string(FIND "${svg}" "${title}" at)
      if(NOT rc EQUAL 0 OR at EQUAL -1)
        message(FATAL_ERROR "${name}: the README's map example does not draw its heap at the failure (${rc}): ${err}")
      endif()
    endif()
  endif()
endfunction()
