# Makes the zip of the Windows build (CPack), unpacks it, checks that it
# holds what README-windows.txt says it does, and builds consumers from the
# unpacked zip alone, as its README tells: the zip's toolchain file and its
# CMake package, the programs run under Wine beside the zip's two DLLs, and
# their logs read back by the zip's vmheap-log.exe.
#   cmake -DBUILD=<build> -DWORK=<dir> -DVERSION=<x.y.z> -DSOURCE=<tests/install> -DREADME=<README.md>
#         -DAR=<ar> -DEMULATOR=<wine-run.sh;prefix> -P check_zip.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND cpack --config ${BUILD}/CPackConfig.cmake -G ZIP -B ${WORK}/packages
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(zip ${WORK}/packages/vmheap-${VERSION}-win32.zip)
if(NOT rc EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack made no zip\n${out}${err}")
endif()
file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${WORK}/root)
set(top ${WORK}/root/vmheap-${VERSION}-win32)
foreach(file README-windows.txt bin/vmheap.dll bin/logsink.dll bin/vmheap-log.exe
             lib/libvmheap.dll.a lib/liblogsink.dll.a lib/vmheap.lib lib/logsink.lib
             include/vmheap.h include/vmheap_c.h include/vmheap_types.h include/vmheap_version.h include/logsink.h
             lib/cmake/vmheap/vmheapConfig.cmake lib/cmake/vmheap/vmheapConfigVersion.cmake lib/pkgconfig/vmheap.pc
             cmake/mingw-i686.cmake share/doc/vmheap/README.md share/doc/vmheap/LICENSE)
  if(NOT EXISTS ${top}/${file})
    message(FATAL_ERROR "the zip holds no ${file}")
  endif()
endforeach()

# The Microsoft-ABI import libraries: each member is named after its DLL,
# and nothing in them names the folder they were made in.
foreach(name vmheap logsink)
  set(lib ${top}/lib/${name}.lib)
  execute_process(COMMAND ${AR} t ${lib} OUTPUT_VARIABLE members RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${AR} cannot list ${lib}")
  endif()
  string(REGEX REPLACE "\n$" "" members "${members}")
  string(REPLACE "\n" ";" members "${members}")
  list(REMOVE_DUPLICATES members)
  if(NOT members STREQUAL "${name}.dll")
    message(FATAL_ERROR "${name}.lib has members other than ${name}.dll: ${members}")
  endif()
  string(REPLACE "/" "_" flattened "${BUILD}")
  file(STRINGS ${lib} paths REGEX "${BUILD}|${flattened}")
  if(paths)
    message(FATAL_ERROR "${name}.lib names a build folder: ${paths}")
  endif()
endforeach()

# Consumers from the zip alone: the zip's toolchain file, which comes
# without the source tree's Wine script, and its package; at run time the
# two DLLs beside each program, as README-windows.txt says.
include(${CMAKE_CURRENT_LIST_DIR}/consumers.cmake)
write_readme_example(${README} ${WORK}/readme_example.c)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer -G Ninja
                        -DCMAKE_TOOLCHAIN_FILE=${top}/cmake/mingw-i686.cmake -DCMAKE_PREFIX_PATH=${top}
                        -DREADME_EXAMPLE=${WORK}/readme_example.c
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the consumer did not configure from the zip\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the consumers did not build from the zip\n${out}")
endif()
file(COPY ${top}/bin/vmheap.dll ${top}/bin/logsink.dll DESTINATION ${WORK}/consumer)
set(TOOL ${EMULATOR} ${top}/bin/vmheap-log.exe)
run_consumer(zip-cxx ${WORK}/consumer/consumer.exe cxx)
run_consumer(zip-c ${WORK}/consumer/readme_c.exe c)
message(STATUS "the zip holds what its README says; consumers built from it alone ran, their logs checked")
