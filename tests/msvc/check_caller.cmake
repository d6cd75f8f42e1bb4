# Builds caller.cpp for the Microsoft ABI, as such a program is built with
# clang and lld-link against vmheap.lib alone (no C runtime, kernel32 from
# mingw's import library), and runs it under Wine beside the two DLLs;
# sink_caller.cpp the same way against logsink.lib:
#   cmake -DCLANG= -DLLD_LINK= -DLLVM_NM= -DOBJDUMP= -DINCLUDE=<include dir>
#         -DIMPORT_LIBRARY=<vmheap.lib> -DSINK_IMPORT_LIBRARY=<logsink.lib> -DKERNEL32=<libkernel32.a>
#         -DDLLS="<vmheap.dll>;<logsink.dll>" -DEMULATOR=<wine-run.sh;prefix>
#         -DVERSION_INCLUDE=<folder of vmheap_version.h>
#         -DWORK=<directory> [-DTOOL=<vmheap-log>] -P check_caller.cmake
# Checks, in order:
# - every decorated name the caller's object refers to is exported by
#   vmheap.dll, and the caller refers to every one the DLL exports;
# - the program answers 0 (each of its own checks held);
# - the log holds the lines the caller's calls cause, byte for byte, with
#   the addresses it reports, and ends with the unload line;
# - with TOOL, `vmheap-log check` accepts the log;
# - the sink's caller loads (each name logsink.lib imports is exported) and
#   answers 0;
# - c_caller.c, C11 against vmheap_c.h, answers 0 and causes its lines.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/dll_exports.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(object ${WORK}/caller.obj)
set(program ${WORK}/caller.exe)

foreach(tool CLANG LLD_LINK LLVM_NM)
  if(NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "${tool} not found (Debian clang, lld and llvm): '${${tool}}'")
  endif()
endforeach()

# Compiles SOURCE (in this folder) to OBJECT and links it with LIBRARY into
# PROGRAM, for the Microsoft ABI.
function(compile source object)
  execute_process(COMMAND ${CLANG} --target=i686-pc-windows-msvc -O2 -fno-exceptions -fno-rtti
                          -Wall -Wextra -Werror -I${INCLUDE} -c ${CMAKE_CURRENT_LIST_DIR}/${source} -o ${object}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${source} did not compile for the Microsoft ABI")
  endif()
endfunction()
function(link object library program)
  execute_process(COMMAND ${LLD_LINK} /entry:mainCRTStartup /subsystem:console /nodefaultlib /safeseh:no
                          /out:${program} ${object} ${library} ${KERNEL32}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lld-link could not link ${object} against ${library}")
  endif()
endfunction()

compile(caller.cpp ${object})

# The names the object imports, as the compiler decorated them.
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
list(GET DLLS 0 vmheap_dll)
dll_exports(${OBJDUMP} ${vmheap_dll} exports)
set(decorated "")
foreach(name IN LISTS exports)
  if(name MATCHES "^\\?")
    list(APPEND decorated "${name}")
  endif()
endforeach()
foreach(name IN LISTS referenced)
  if(NOT name IN_LIST decorated)
    message(FATAL_ERROR "the caller refers to ${name}, which vmheap.dll does not export")
  endif()
endforeach()
foreach(name IN LISTS decorated)
  if(NOT name IN_LIST referenced)
    message(FATAL_ERROR "the caller never calls ${name}")
  endif()
endforeach()
list(LENGTH referenced count)
message(STATUS "the caller's ${count} decorated names are all exported")

link(${object} ${IMPORT_LIBRARY} ${program})

# Windows looks for a program's DLLs in the program's own folder.
file(COPY ${DLLS} DESTINATION ${WORK})
execute_process(COMMAND ${EMULATOR} ${program} WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the caller answered ${rc}: its check number ${rc} failed")
endif()
if(NOT out MATCHES "^region=(0x[0-9a-f]+) block=(0x[0-9a-f]+)\n$")
  message(FATAL_ERROR "the caller reported '${out}'")
endif()
set(region ${CMAKE_MATCH_1})
set(block ${CMAKE_MATCH_2})

function(hex_sum out a b)
  math(EXPR sum "${a} + ${b}" OUTPUT_FORMAT HEXADECIMAL)
  set(${out} ${sum} PARENT_SCOPE)
endfunction()
hex_sum(region_end ${region} 262244)
hex_sum(page_5 ${region} 0x5000)
hex_sum(page_64 ${region} 0x40000)
hex_sum(page_9 ${region} 0x9000)
hex_sum(block_end ${block} 128)
set(commit "Virtual memory occur a exception,\t handle = 0, address = ")
set(expected
  "Virtual memory is reserved 262244 bytes from ${region} to ${region_end}!\n"
  "${commit}${page_5}!\n"
  "${commit}${page_64}!\n"
  "${commit}${page_9}!\n"
  "Virtual memory is freed at ${region}!\n"
  "\t Heap is created,\t size = 16384 bytes, list size = 4096, handle = 0!\n"
  "\t Heap memory is allocated 128 bytes, handle = 0!\n"
  "\t Heap memory is allocated 224 bytes, handle = 0!\n"
  "\t Heap is freed ${block} from heap, handle!\n"
  "\t Heap add a freed memory to free list,\t address from ${block} to ${block_end}, is 128!\n"
  "\t *************************Heap memory is allocated fail!\n"
  "\t Heap is reseted, handle = 0!\n"
  "\t Heap is released, handle = 0!\n"
  "Library is released!\n")

# The lines of `expected` appear in LOG in this order, the last at its end;
# the others (handles, records, splits) are the replay's to check, with TOOL.
function(check_log log_file)
  file(READ ${log_file} log)
  set(rest "${log}")
  foreach(line IN LISTS ARGN)
    string(FIND "${rest}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${log_file} lacks, in its place, the line: ${line}\nlog:\n${log}")
    endif()
    string(LENGTH "${line}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
  endforeach()
  if(NOT rest STREQUAL "")
    message(FATAL_ERROR "${log_file} goes on after the unload line: ${rest}")
  endif()
  if(TOOL)
    execute_process(COMMAND ${TOOL} check ${log_file} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "vmheap-log check answered ${rc} on ${log_file}:\n${out}${err}")
    endif()
    message(STATUS "vmheap-log check accepts ${log_file}")
  else()
    message(STATUS "the log is not replayed: no vmheap-log given (configure with -DVMHEAP_LOG_TOOL=...)")
  endif()
endfunction()
check_log(${WORK}/mem.log ${expected})

compile(sink_caller.cpp ${WORK}/sink_caller.obj)
link(${WORK}/sink_caller.obj ${SINK_IMPORT_LIBRARY} ${WORK}/sink_caller.exe)
file(MAKE_DIRECTORY ${WORK}/sink)
execute_process(COMMAND ${EMULATOR} ${WORK}/sink_caller.exe WORKING_DIRECTORY ${WORK}/sink RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the sink's caller answered ${rc}")
endif()

# The C interface from a C program built for the Microsoft ABI
# (c_caller.c), against the same vmheap.lib; its log in a folder of its own.
execute_process(COMMAND ${CLANG} --target=i686-pc-windows-msvc -std=c11 -O2 -Wall -Wextra -Wpedantic -Werror
                        -I${INCLUDE} -I${VERSION_INCLUDE} -c ${CMAKE_CURRENT_LIST_DIR}/c_caller.c
                        -o ${WORK}/c_caller.obj
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "c_caller.c did not compile as C11 for the Microsoft ABI")
endif()
link(${WORK}/c_caller.obj ${IMPORT_LIBRARY} ${WORK}/c_caller.exe)
file(MAKE_DIRECTORY ${WORK}/c)
execute_process(COMMAND ${EMULATOR} ${WORK}/c_caller.exe WORKING_DIRECTORY ${WORK}/c
                RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the C caller answered ${rc}: its check number ${rc} failed")
endif()
if(NOT out MATCHES "^region=(0x[0-9a-f]+)\n$")
  message(FATAL_ERROR "the C caller reported '${out}'")
endif()
set(region ${CMAKE_MATCH_1})
hex_sum(region_end ${region} 65536)
hex_sum(page_5 ${region} 0x5000)
check_log(${WORK}/c/mem.log
  "Virtual memory is reserved 65536 bytes from ${region} to ${region_end}!\n"
  "${commit}${page_5}!\n"
  "\t Heap is created,\t size = 16384 bytes, list size = 4096, handle = 1!\n"
  "\t Heap memory is allocated 128 bytes, handle = 1!\n"
  "\t Heap is released, handle = 1!\n"
  "Virtual memory is freed at ${region}!\n"
  "Library is released!\n")
