# Makes the import library a caller built for the Microsoft ABI links
# against, from the export table of the DLL as it was linked:
#     cmake -DDLL=<x.dll> -DOUTPUT=<x.lib> -DOBJDUMP=<objdump> -DDLLTOOL=<dlltool> -P import_library.cmake
#
# Such a caller refers to a C++ function by its decorated name ("?..."), as
# the name stands, and to a C function by the name with an underscore in
# front. dlltool is told to add no underscore of its own, and each C name
# is listed as "_name == name" (the caller's symbol == the DLL's export).
# GCC's names ("_Z...") are left out: such callers never refer to them.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/dll_exports.cmake)
dll_exports(${OBJDUMP} ${DLL} names)
get_filename_component(dll_name ${DLL} NAME)
set(def "LIBRARY ${dll_name}\nEXPORTS\n")
foreach(name IN LISTS names)
  if(name MATCHES "^\\?")
    string(APPEND def "    ${name}\n")
  elseif(NOT name MATCHES "^_Z")
    string(APPEND def "    _${name} == ${name}\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.def "${def}")
execute_process(COMMAND ${DLLTOOL} --no-leading-underscore -d ${OUTPUT}.def -D ${dll_name} -l ${OUTPUT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool failed on ${OUTPUT}.def")
endif()
