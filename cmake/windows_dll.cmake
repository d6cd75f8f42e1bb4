# What makes the two DLLs shippable on Windows, included by the top-level
# CMakeLists.txt once the targets exist:
# - vmheap.dll exports each function under its GCC name and, through
#   src/vmheap.def, under the name a Microsoft-ABI caller links against;
# - vmheap.lib and logsink.lib, import libraries for such callers, made by
#   llvm-dlltool from each DLL's export table once it is linked
#   (cmake/import_library.cmake);
# - a version resource with the project's version;
# - stripped in the builds without debug information.
target_sources(vmheap PRIVATE ${PROJECT_SOURCE_DIR}/src/vmheap.def)

# Debian's llvm package gives llvm-dlltool (LLVM 14 on Debian 12).
find_program(VMHEAP_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
if(NOT VMHEAP_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool not found (Debian llvm): it makes vmheap.lib and logsink.lib")
endif()

foreach(target vmheap logsink)
  set(VMHEAP_RC_NAME ${target})
  set(VMHEAP_RC_FILE ${target}.dll)
  if(target STREQUAL "vmheap")
    set(VMHEAP_RC_DESCRIPTION "vmheap: reserved regions, sub-heaps and MMX copies")
  else()
    set(VMHEAP_RC_DESCRIPTION "vmheap's log sink")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/${target}_version.rc)

  target_link_options(${target} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:${target}> -DOUTPUT=${PROJECT_BINARY_DIR}/${target}.lib
            -DOBJDUMP=${CMAKE_OBJDUMP} -DDLLTOOL=${VMHEAP_LLVM_DLLTOOL}
            -P ${PROJECT_SOURCE_DIR}/cmake/import_library.cmake
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    BYPRODUCTS ${PROJECT_BINARY_DIR}/${target}.lib
    VERBATIM)
endforeach()

# Beside libvmheap.dll.a and liblogsink.dll.a.
include(GNUInstallDirs)
install(FILES ${PROJECT_BINARY_DIR}/vmheap.lib ${PROJECT_BINARY_DIR}/logsink.lib
        DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# The zip stands alone: a word on using it, at its top, and the toolchain
# file that its cross-build names.
install(FILES ${PROJECT_SOURCE_DIR}/README-windows.txt DESTINATION . COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake DESTINATION cmake COMPONENT dev)
