# Makes the import library a caller built for the Microsoft ABI links
# against, from the export table of the DLL as it was linked:
#     cmake -DDLL=<x.dll> -DOUTPUT=<x.lib> -DOBJDUMP=<objdump> -DDLLTOOL=<llvm-dlltool> -P import_library.cmake
#
# llvm-dlltool writes the short import members Microsoft's own tools write:
# every linker of that ABI takes them, with or without /safeseh (GNU
# dlltool's members carry no SEH mark, so a linker that enforces SafeSEH,
# as lld-link does by default, refuses them), and each member is named
# after the DLL alone. A C++ function is listed under its decorated name
# ("?..."), which the caller refers to as it stands; a C function under its
# name, to which the tool adds the caller's underscore and which it imports
# without it. GCC's names ("_Z...") are left out: such callers never refer
# to them.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/dll_exports.cmake)
dll_exports(${OBJDUMP} ${DLL} names)
get_filename_component(dll_name ${DLL} NAME)
set(def "LIBRARY ${dll_name}\nEXPORTS\n")
foreach(name IN LISTS names)
  if(NOT name MATCHES "^_Z")
    string(APPEND def "    ${name}\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.def "${def}")
execute_process(COMMAND ${DLLTOOL} -m i386 -d ${OUTPUT}.def -D ${dll_name} -l ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-dlltool failed on ${OUTPUT}.def")
endif()
