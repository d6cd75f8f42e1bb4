# Makes the zip of the Windows build (CPack) and checks that it holds the
# DLLs, both kinds of import library (mingw's .dll.a, the Microsoft ABI's .lib)
# and the headers.
#   cmake -DBUILD=<build> -DWORK=<dir> -DVERSION=<x.y.z> -P check_zip.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND cpack --config ${BUILD}/CPackConfig.cmake -G ZIP -B ${WORK}/packages
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(zip ${WORK}/packages/vmheap-${VERSION}-win32.zip)
if(NOT rc EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack made no zip\n${out}${err}")
endif()
file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${WORK}/root)
set(top ${WORK}/root/vmheap-${VERSION}-win32)
foreach(file bin/vmheap.dll bin/logsink.dll lib/libvmheap.dll.a lib/liblogsink.dll.a lib/vmheap.lib lib/logsink.lib
             include/vmheap.h include/vmheap_c.h
             include/vmheap_types.h include/vmheap_version.h include/logsink.h lib/cmake/vmheap/vmheapConfigVersion.cmake)
  if(NOT EXISTS ${top}/${file})
    message(FATAL_ERROR "the zip holds no ${file}")
  endif()
endforeach()
