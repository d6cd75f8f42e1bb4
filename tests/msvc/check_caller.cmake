# Builds programs for the Microsoft ABI against an installed vmheap, as a
# user builds them, and runs each under Wine beside the two DLLs:
#   cmake -DBUILD=<build> -DCLANG= -DLLD_LINK= -DLLVM_NM= -DDLLTOOL=<llvm-dlltool> -DOBJDUMP=
#         -DREADME=<README-windows.txt> -DMANUAL=<README.md> -DEMULATOR=<wine-run.sh;prefix>
#         -DWORK=<directory> -P check_caller.cmake
# BUILD is installed into WORK/P. caller.cpp is compiled and linked with the
# two commands README-windows.txt gives, word for word, in a folder holding
# it as app.cpp and the installation as P: the caller's own flags and the
# system library come after them, as the README says. Three builds of it:
# - as written, so with lld-link's default /safeseh;
# - with /safeseh given;
# - compiled with -mrtd, whose default convention is stdcall.
# For each, in order:
# - every decorated name the object refers to is exported by vmheap.dll,
#   and it refers to every one the DLL exports;
# - the program answers 0 (each of its own checks held);
# - the log holds the lines the caller's calls cause, byte for byte, with
#   the addresses it reports, ends with the unload line, and passes the
#   installed vmheap-log.exe's check (under Wine).
# Then sink_caller.cpp against logsink.lib, and c_caller.c (C11, against
# vmheap_c.h and the same vmheap.lib), each built by default and with
# -mrtd, must answer 0, and the C caller's log hold its lines. Last
# seh_caller.cpp, which leaves sections through __except, must answer 0.
# kernel32 comes from an import library made here (kernel32.def).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/dll_exports.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

foreach(tool CLANG LLD_LINK LLVM_NM DLLTOOL)
  if(NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "${tool} not found (Debian clang, lld and llvm): '${${tool}}'")
  endif()
endforeach()

set(prefix ${WORK}/P)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
set(tool ${EMULATOR} ${prefix}/bin/vmheap-log.exe)
set(kernel32 ${WORK}/kernel32.lib)
execute_process(COMMAND ${DLLTOOL} -k -m i386 -d ${CMAKE_CURRENT_LIST_DIR}/kernel32.def -l ${kernel32}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-dlltool made no kernel32.lib")
endif()
# What a program with no C runtime adds to the link: its entry point, and
# the system library.
set(no_runtime /entry:mainCRTStartup /subsystem:console /nodefaultlib ${kernel32})
set(caller_flags -fno-exceptions -fno-rtti -Wall -Wextra -Werror)

# The README's two commands for clang and lld-link; README.md gives the same.
file(STRINGS ${README} readme_compile REGEX "^ +clang --target=i686-pc-windows-msvc ")
file(STRINGS ${README} readme_link REGEX "^ +lld-link ")
list(LENGTH readme_compile compile_count)
list(LENGTH readme_link link_count)
if(NOT compile_count EQUAL 1 OR NOT link_count EQUAL 1)
  message(FATAL_ERROR "${README} gives ${compile_count} clang and ${link_count} lld-link commands, not one of each")
endif()
string(STRIP "${readme_compile}" readme_compile)
string(STRIP "${readme_link}" readme_link)
file(READ ${MANUAL} manual)
foreach(command "${readme_compile}" "${readme_link}")
  string(FIND "${manual}" "\n  ${command}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${MANUAL} does not give the command of ${README}: ${command}")
  endif()
endforeach()
message(STATUS "the README's commands:\n  ${readme_compile}\n  ${readme_link}")

# Runs COMMAND (a README line, its first word the tool) in DIR with the
# words of ARGN after it.
function(run_readme_command dir command tool_path)
  separate_arguments(words UNIX_COMMAND "${command}")
  list(POP_FRONT words)
  execute_process(COMMAND ${tool_path} ${words} ${ARGN} WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "in ${dir}: ${command} ${ARGN}\nanswered ${rc}\n${out}${err}")
  endif()
endfunction()

# The decorated names vmheap.dll exports.
dll_exports(${OBJDUMP} ${prefix}/bin/vmheap.dll exports)
set(decorated "")
foreach(name IN LISTS exports)
  if(name MATCHES "^\\?")
    list(APPEND decorated "${name}")
  endif()
endforeach()

# The decorated names OBJECT imports are those vmheap.dll exports.
function(check_names object)
  execute_process(COMMAND ${LLVM_NM} --undefined-only --just-symbol-name ${object}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "llvm-nm failed on ${object}")
  endif()
  string(REPLACE "\n" ";" symbols "${symbols}")
  set(referenced "")
  foreach(symbol IN LISTS symbols)
    if(symbol MATCHES "^__imp_(\\?.*)$")
      list(APPEND referenced "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  foreach(name IN LISTS referenced)
    if(NOT name IN_LIST decorated)
      message(FATAL_ERROR "${object} refers to ${name}, which vmheap.dll does not export")
    endif()
  endforeach()
  foreach(name IN LISTS decorated)
    if(NOT name IN_LIST referenced)
      message(FATAL_ERROR "${object} never calls ${name}")
    endif()
  endforeach()
endfunction()

# Runs PROGRAM in its folder beside the two DLLs; it must answer 0 and
# print a line matching PATTERN, whose first two groups go to the caller's
# `first` and `second`.
function(run_caller program pattern)
  get_filename_component(dir ${program} DIRECTORY)
  file(COPY ${prefix}/bin/vmheap.dll ${prefix}/bin/logsink.dll DESTINATION ${dir})
  execute_process(COMMAND ${EMULATOR} ${program} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} answered ${rc}: its check number ${rc} failed")
  endif()
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "${program} reported '${out}'")
  endif()
  set(first ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(second ${CMAKE_MATCH_2} PARENT_SCOPE)
endfunction()

function(hex_sum out a b)
  math(EXPR sum "${a} + ${b}" OUTPUT_FORMAT HEXADECIMAL)
  set(${out} ${sum} PARENT_SCOPE)
endfunction()

# The lines of ARGN appear in DIR/mem.log in this order, the last at its
# end; the others (handles, records, splits) are the replay's to check.
function(check_log dir)
  file(READ ${dir}/mem.log log)
  set(rest "${log}")
  foreach(line IN LISTS ARGN)
    string(FIND "${rest}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${dir}/mem.log lacks, in its place, the line: ${line}\nlog:\n${log}")
    endif()
    string(LENGTH "${line}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endforeach()
  if(NOT rest STREQUAL "")
    message(FATAL_ERROR "${dir}/mem.log goes on after the unload line: ${rest}")
  endif()
  execute_process(COMMAND ${tool} check mem.log WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "vmheap-log.exe check answered ${rc} on ${dir}/mem.log:\n${out}${err}")
  endif()
endfunction()

set(commit "Virtual memory occur a exception,\t handle = 0, address = ")
foreach(build default safeseh stdcall)
  set(dir ${WORK}/caller-${build})
  file(MAKE_DIRECTORY ${dir})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/caller.cpp ${dir}/app.cpp COPYONLY)
  file(CREATE_LINK ${prefix} ${dir}/P SYMBOLIC)
  set(compile_extra ${caller_flags})
  set(link_extra ${no_runtime})
  if(build STREQUAL "safeseh")
    list(APPEND link_extra /safeseh)
  elseif(build STREQUAL "stdcall")
    list(APPEND compile_extra -mrtd)
  endif()
  run_readme_command(${dir} "${readme_compile}" ${CLANG} ${compile_extra})
  check_names(${dir}/app.obj)
  run_readme_command(${dir} "${readme_link}" ${LLD_LINK} ${link_extra})

  run_caller(${dir}/app.exe "^region=(0x[0-9a-f]+) block=(0x[0-9a-f]+)\n$")
  set(region ${first})
  set(block ${second})
  hex_sum(region_end ${region} 262244)
  hex_sum(page_5 ${region} 0x5000)
  hex_sum(page_64 ${region} 0x40000)
  hex_sum(page_9 ${region} 0x9000)
  hex_sum(block_end ${block} 128)
  check_log(${dir}
    "Virtual memory is reserved 262244 bytes from ${region} to ${region_end}!\n"
    "${commit}${page_5}!\n"
    "${commit}${page_64}!\n"
    "${commit}${page_9}!\n"
    "Virtual memory is freed at ${region}!\n"
    "\t Heap is created,\t size = 16384 bytes, list size = 4096, handle = 0!\n"
    "\t Heap memory is allocated 128 bytes, handle = 0!\n"
    "\t Heap memory is allocated 224 bytes, handle = 0!\n"
    "\t Heap memory is resized ${block_end} from 224 bytes to 1024 bytes, handle = 0!\n"
    "\t *************************Heap memory is resized fail!\n"
    "\t Heap is freed ${block} from heap, handle!\n"
    "\t Heap add a freed memory to free list,\t address from ${block} to ${block_end}, is 128!\n"
    "\t *************************Heap memory is allocated fail!\n"
    "\t Heap is reseted, handle = 0!\n"
    "\t Heap is released, handle = 0!\n"
    "Library is released!\n")
  message(STATUS "caller.cpp, ${build} build: its names exported, its checks held, its log as expected")
endforeach()

# The sink's caller and the C caller, each by default and with -mrtd.
function(build_program source language library program)
  get_filename_component(dir ${program} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  if(language STREQUAL "c")
    set(flags -std=c11 -O2 -Wall -Wextra -Wpedantic -Werror)
  else()
    set(flags -O2 ${caller_flags})
  endif()
  execute_process(COMMAND ${CLANG} --target=i686-pc-windows-msvc ${flags} ${ARGN} -I${prefix}/include
                          -c ${CMAKE_CURRENT_LIST_DIR}/${source} -o ${dir}/program.obj
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${source} did not compile for the Microsoft ABI (${ARGN})")
  endif()
  execute_process(COMMAND ${LLD_LINK} ${no_runtime} /out:${program} ${dir}/program.obj ${library}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lld-link could not link ${source} (${ARGN}) against ${library}")
  endif()
endfunction()
foreach(build default stdcall)
  set(convention "")
  if(build STREQUAL "stdcall")
    set(convention -mrtd)
  endif()
  build_program(sink_caller.cpp cxx ${prefix}/lib/logsink.lib ${WORK}/sink-${build}/sink_caller.exe ${convention})
  run_caller(${WORK}/sink-${build}/sink_caller.exe "^$")

  build_program(c_caller.c c ${prefix}/lib/vmheap.lib ${WORK}/c-${build}/c_caller.exe ${convention})
  run_caller(${WORK}/c-${build}/c_caller.exe "^region=(0x[0-9a-f]+) block=(0x[0-9a-f]+)\n$")
  set(region ${first})
  set(block ${second})
  hex_sum(region_end ${region} 65536)
  hex_sum(page_5 ${region} 0x5000)
  hex_sum(block_page_1 ${block} 0x1000)
  check_log(${WORK}/c-${build}
    "Virtual memory is reserved 65536 bytes from ${region} to ${region_end}!\n"
    "${commit}${page_5}!\n"
    "\t Heap is created,\t size = 16384 bytes, list size = 4096, handle = 1!\n"
    "\t Heap memory is allocated 128 bytes, handle = 1!\n"
    "\t Heap memory is resized ${block} from 128 bytes to 5024 bytes, handle = 1!\n"
    "Virtual memory occur a exception,\t handle = 2, address = ${block_page_1}!\n"
    "\t Heap memory is resized ${block} from 5024 bytes to 128 bytes, handle = 1!\n"
    "\t Heap is released, handle = 1!\n"
    "Virtual memory is freed at ${region}!\n"
    "Library is released!\n")
  message(STATUS "sink_caller.cpp and c_caller.c, ${build} build: their checks held")
endforeach()

# A caller that leaves sections through __try/__except, which skips their
# destructors (seh_caller.cpp); the compiler's handler, __except_handler3,
# comes from msvcrt.dll (msvcrt.def). A chain that loops would hang it:
# the time limit fails it instead.
set(msvcrt ${WORK}/msvcrt.lib)
execute_process(COMMAND ${DLLTOOL} -k -m i386 -d ${CMAKE_CURRENT_LIST_DIR}/msvcrt.def -l ${msvcrt} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-dlltool made no msvcrt.lib")
endif()
build_program(seh_caller.cpp cxx "${prefix}/lib/vmheap.lib;${msvcrt}" ${WORK}/seh/seh_caller.exe)
file(COPY ${prefix}/bin/vmheap.dll ${prefix}/bin/logsink.dll DESTINATION ${WORK}/seh)
execute_process(COMMAND ${EMULATOR} ${WORK}/seh/seh_caller.exe WORKING_DIRECTORY ${WORK}/seh
                RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "seh_caller.cpp, which leaves sections through __except, answered ${rc}")
endif()
message(STATUS "seh_caller.cpp: sections left through __except neither hang nor lose the chain")
