# Makes the Debian packages of the build (CPack), checks each one's files
# and control fields, runs lintian on them (any error fails), unpacks the
# three that a user installs into a scratch root with dpkg -x, and builds
# and runs consumers against that root: with find_package(vmheap 0.2) and
# with pkg-config, each reading its log back with the package's own
# vmheap-log.
#   cmake -DBUILD=<build> -DWORK=<dir> -DSOURCE=<tests/install> -DREADME=<README.md>
#         -DVERSION=<x.y.z> -DLIBDIR=<lib/...> -DCC=<cc> -DSTATIC=<ON|OFF> -P check_deb.cmake
file(REMOVE_RECURSE ${WORK})
include(${CMAKE_CURRENT_LIST_DIR}/consumers.cmake)
write_readme_example(${README} ${WORK}/readme_example.c)

execute_process(COMMAND cpack --config ${BUILD}/CPackConfig.cmake -G DEB -B ${WORK}/packages
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed\n${out}${err}")
endif()
set(revision ${VERSION}-1)
set(packages libvmheap0 libvmheap-dev vmheap-tools libvmheap0-dbgsym vmheap-tools-dbgsym)
file(GLOB made RELATIVE ${WORK}/packages ${WORK}/packages/*.deb ${WORK}/packages/*.ddeb)
set(expected "")
foreach(package ${packages})
  file(GLOB deb_${package} ${WORK}/packages/${package}_${revision}_*.deb)
  if(NOT deb_${package})
    message(FATAL_ERROR "cpack made no ${package}_${revision}; it made: ${made}")
  endif()
  get_filename_component(name ${deb_${package}} NAME)
  list(APPEND expected ${name})
endforeach()
list(SORT made)
list(SORT expected)
if(NOT made STREQUAL expected)
  message(FATAL_ERROR "cpack made ${made}, not ${expected}")
endif()

# --- each package's files, and only those --------------------------------------
set(lib usr/${LIBDIR})
set(files_libvmheap0 ${lib}/libvmheap.so.0 ${lib}/libvmheap.so.${VERSION} ${lib}/liblogsink.so.0
  ${lib}/liblogsink.so.${VERSION} ${lib}/libvmheap-malloc.so.0 ${lib}/libvmheap-malloc.so.${VERSION})
set(files_libvmheap-dev ${lib}/libvmheap.so ${lib}/liblogsink.so ${lib}/libvmheap-malloc.so
  ${lib}/cmake/vmheap/vmheapConfig.cmake
  ${lib}/cmake/vmheap/vmheapConfigVersion.cmake ${lib}/cmake/vmheap/vmheapTargets.cmake ${lib}/pkgconfig/vmheap.pc
  usr/include/vmheap.h usr/include/vmheap_c.h usr/include/vmheap_types.h usr/include/vmheap_version.h
  usr/include/logsink.h usr/share/doc/vmheap/README.md usr/share/doc/vmheap/CHANGELOG.md
  usr/share/doc/vmheap/LICENSE)
if(STATIC)
  list(APPEND files_libvmheap-dev ${lib}/libvmheap.a ${lib}/liblogsink.a)
endif()
set(files_vmheap-tools usr/bin/vmheap-log usr/share/man/man1/vmheap-log.1.gz)
foreach(package ${packages})
  list(APPEND files_${package} usr/share/doc/${package}/copyright usr/share/doc/${package}/changelog.Debian.gz)
  execute_process(COMMAND dpkg-deb -c ${deb_${package}} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  foreach(file ${files_${package}})
    string(REPLACE "." "\\." pattern ${file})
    if(NOT listing MATCHES " \\./${pattern}( -> [^\n]*)?\n")
      message(FATAL_ERROR "${package} holds no ${file}:\n${listing}")
    endif()
  endforeach()
endforeach()
# Nothing of the runtime in -dev and no header in the runtime: a package of
# another's files would conflict with it on install.
execute_process(COMMAND dpkg-deb -c ${deb_libvmheap0} OUTPUT_VARIABLE listing)
if(listing MATCHES "include/|\\.so\n|\\.a\n|bin/")
  message(FATAL_ERROR "libvmheap0 holds development files or programs:\n${listing}")
endif()
execute_process(COMMAND dpkg-deb -c ${deb_libvmheap-dev} OUTPUT_VARIABLE listing)
if(listing MATCHES "\\./[^ \n]*\\.so\\.0|bin/")
  message(FATAL_ERROR "libvmheap-dev holds the runtime's libraries or programs:\n${listing}")
endif()

# --- control fields --------------------------------------------------------------
function(expect_field package field pattern)
  execute_process(COMMAND dpkg-deb -f ${deb_${package}} ${field} OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT value MATCHES "${pattern}")
    message(FATAL_ERROR "${package}: ${field} is \"${value}\", which does not match ${pattern}")
  endif()
endfunction()
foreach(package ${packages})
  expect_field(${package} Maintainer "^[^<>]+ <[^@<> ]+@[^@<> ]+\\.[a-z]+>$")
  expect_field(${package} Version "^${revision}$")
  # A synopsis and a long description after it.
  expect_field(${package} Description "^[^\n]+\n [^\n]+\n [^\n]+")
endforeach()
expect_field(libvmheap0 Section "^libs$")
expect_field(libvmheap0 Depends "libc6 \\(>= [0-9.]+\\)")
expect_field(libvmheap-dev Depends "libvmheap0 \\(= ${revision}\\)")
expect_field(vmheap-tools Depends "libstdc\\+\\+6 \\(>= [0-9.]+\\)")
expect_field(libvmheap0-dbgsym Depends "^libvmheap0 \\(= ${revision}\\)$")
expect_field(vmheap-tools-dbgsym Depends "^vmheap-tools \\(= ${revision}\\)$")
expect_field(libvmheap0-dbgsym Section "^debug$")
execute_process(COMMAND dpkg-deb -e ${deb_libvmheap0} ${WORK}/control)
file(READ ${WORK}/control/shlibs shlibs)
file(READ ${WORK}/control/triggers triggers)
string(REPLACE "+" "\\+" escaped ${revision})
if(NOT shlibs MATCHES "libvmheap 0 libvmheap0 \\(>= ${escaped}\\)" OR NOT shlibs MATCHES "liblogsink 0 libvmheap0 \\(>= ")
  message(FATAL_ERROR "libvmheap0's shlibs ask for no version or later:\n${shlibs}")
endif()
if(NOT triggers MATCHES "^activate-noawait ldconfig\n")
  message(FATAL_ERROR "libvmheap0 does not activate the ldconfig trigger:\n${triggers}")
endif()

# --- stripped binaries, their symbols in the -dbgsym packages -----------------
set(root ${WORK}/root)
set(debug_root ${WORK}/debug)
foreach(package libvmheap0 libvmheap-dev vmheap-tools)
  execute_process(COMMAND dpkg -x ${deb_${package}} ${root} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg -x failed on ${deb_${package}}")
  endif()
endforeach()
foreach(package libvmheap0-dbgsym vmheap-tools-dbgsym)
  execute_process(COMMAND dpkg -x ${deb_${package}} ${debug_root})
endforeach()
foreach(binary ${lib}/libvmheap.so.${VERSION} ${lib}/liblogsink.so.${VERSION} ${lib}/libvmheap-malloc.so.${VERSION}
               usr/bin/vmheap-log)
  execute_process(COMMAND readelf -S -n ${root}/${binary} OUTPUT_VARIABLE sections)
  if(sections MATCHES "\\.debug_|\\.symtab")
    message(FATAL_ERROR "${binary} in the package is not stripped")
  endif()
  if(NOT sections MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${binary} in the package has no build ID")
  endif()
  set(debug ${debug_root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)
  execute_process(COMMAND readelf -S ${debug} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT sections MATCHES "\\.debug_info")
    message(FATAL_ERROR "no debug symbols of ${binary} by its build ID: ${debug}")
  endif()
endforeach()

# --- lintian: no error -------------------------------------------------------------
find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message(FATAL_ERROR "lintian is not installed (make test installs it)")
endif()
file(GLOB debs ${WORK}/packages/*.deb)
execute_process(COMMAND ${LINTIAN} --fail-on error ${debs} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("lintian:\n${out}")
if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)E: ")
  message(FATAL_ERROR "lintian finds errors in the packages (status ${rc}):\n${out}${err}")
endif()

# --- the man page --------------------------------------------------------------
execute_process(COMMAND man --warnings -l ${root}/usr/share/man/man1/vmheap-log.1.gz
                OUTPUT_VARIABLE page ERROR_VARIABLE warnings RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "" OR NOT page MATCHES "vmheap-log - replay and check")
  message(FATAL_ERROR "the man page does not render cleanly (${rc}):\n${warnings}")
endif()

# --- consumers of the unpacked packages -------------------------------------------
# In /usr the sink is found where the system looks: no $ORIGIN search path.
# Unpacked elsewhere, as here, LD_LIBRARY_PATH stands in for the system's
# folders (the README says so).
foreach(library libvmheap.so.0 liblogsink.so.0 libvmheap-malloc.so.0)
  execute_process(COMMAND objdump -p ${root}/${lib}/${library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR dynamic MATCHES "(RUNPATH|RPATH) ")
    message(FATAL_ERROR "${library} in the package has a search path:\n${dynamic}")
  endif()
endforeach()
set(ENV{LD_LIBRARY_PATH} ${root}/${lib})
set(TOOL ${root}/usr/bin/vmheap-log)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/consumer -G Ninja -DCMAKE_PREFIX_PATH=${root}/usr
                        -DREADME_EXAMPLE=${WORK}/readme_example.c
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "find_package(vmheap 0.2) did not find the package\n${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the package's consumers did not build\n${out}")
endif()
run_consumer(deb-cmake-cxx ${WORK}/consumer/consumer cxx)
# The package's malloc library preloaded into the package's vmheap-log: it
# prints what it prints without it, and its own log reads back consistent.
set(tool_run ${TOOL} check ${WORK}/run-deb-cmake-cxx/mem.log)
execute_process(COMMAND ${tool_run} RESULT_VARIABLE rc OUTPUT_VARIABLE plain)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${root}/${lib}/libvmheap-malloc.so.0
                        VMHEAP_LOG=${WORK}/preloaded-tool.log ${tool_run}
                RESULT_VARIABLE preloaded_rc OUTPUT_VARIABLE preloaded ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT preloaded_rc EQUAL 0 OR NOT preloaded STREQUAL plain)
  message(FATAL_ERROR "vmheap-log under the package's libvmheap-malloc.so.0 answered ${preloaded_rc}:\n"
                      "${preloaded}${err}\nand without it ${rc}:\n${plain}")
endif()
execute_process(COMMAND ${TOOL} check ${WORK}/preloaded-tool.log RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "consistent; shut down at line")
  message(FATAL_ERROR "the preloaded vmheap-log's own log does not read back (${rc}):\n${out}")
endif()
run_consumer(deb-cmake-c ${WORK}/consumer/readme_c c)
if(STATIC)
  run_consumer(deb-cmake-c-static ${WORK}/consumer/readme_c_static c)
endif()

set(ENV{PKG_CONFIG_PATH} ${root}/${lib}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs vmheap OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "-I([^ ]+)" _ "${flags}")
file(REAL_PATH "${CMAKE_MATCH_1}" include_dir)
if(NOT rc EQUAL 0 OR NOT include_dir STREQUAL "${root}/usr/include")
  message(FATAL_ERROR "pkg-config does not place the package in its root: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Wpedantic -Werror ${WORK}/readme_example.c ${flags}
                        -o ${WORK}/pc-readme
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C example did not build against the package\n${err}")
endif()
run_consumer(deb-pc-c ${WORK}/pc-readme c)
