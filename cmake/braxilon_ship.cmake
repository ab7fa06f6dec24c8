# How a shipped image is made the same bytes on every build of one commit,
# and how it is finished: split into the stripped image a user runs and its
# debug file, sealed, installed.
#
# Build paths: every C, C++ and assembly file is compiled with its source
# tree mapped to BRAXILON_DEBUG_PREFIX and its build tree to
# BRAXILON_DEBUG_PREFIX/build, in the debug information and in __FILE__;
# the build tree's rule comes last, so it wins for a build tree inside the
# source tree, or beside it under a name that begins with the source tree's
# (GCC, and GNU as for GCC's assembly, take the last rule that matches;
# clang the longest for C and C++). clang 14's assembler takes the source
# tree's rule wherever it matches, so for its assembly the folder it
# compiles in (the build tree) is given as it is to be recorded
# (-fdebug-compilation-dir), and the one assembly file generated in the
# build tree, the stub table, records no debug information in clang
# (binding/code.cmake), where it would have no lines, only its folder.
# A debugger finds the sources again with
#   set substitute-path <BRAXILON_DEBUG_PREFIX> <the source tree>
# (gdb; tests/package/debug_link_test.sh checks it).
set(BRAXILON_DEBUG_PREFIX /usr/src/braxilon-${PROJECT_VERSION} CACHE STRING
    "the folder the debug information names for the source tree (the build tree is its build/)")
add_compile_options(
  $<$<COMPILE_LANGUAGE:C,CXX,ASM>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=${BRAXILON_DEBUG_PREFIX}>
  $<$<COMPILE_LANGUAGE:C,CXX,ASM>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=${BRAXILON_DEBUG_PREFIX}/build>)
if(CMAKE_ASM_COMPILER_ID STREQUAL Clang)
  add_compile_options($<$<COMPILE_LANGUAGE:ASM>:-fdebug-compilation-dir=${BRAXILON_DEBUG_PREFIX}/build>)
endif()

# Tools run on the build machine, built from the tree with its own C++
# compiler: post_link, the steps on a linked image (the module's stub
# section; the layout of its binding records that braxilon-explain --pid
# reads; the seal, the last step of a shipped image), and compare_files,
# which scripts/reproduce.sh uses. Both read images through the
# platform-free parser (peimage/pe_file.cpp). An image made with post_link
# depends on it: a change to the tool or to what it includes links and
# finishes the image again (LINK_DEPENDS, below).
find_program(BRAXILON_HOST_CXX NAMES clang++ c++ g++ REQUIRED)
set(BRAXILON_HOST_TOOLS ${CMAKE_BINARY_DIR}/host)
set(BRAXILON_POST_LINK ${BRAXILON_HOST_TOOLS}/post_link)
set(host_headers ${CMAKE_SOURCE_DIR}/shipping/image_layout.h ${CMAKE_SOURCE_DIR}/peimage/pe_file.h
                 ${CMAKE_SOURCE_DIR}/peimage/pe_format.h ${CMAKE_SOURCE_DIR}/peimage/build_id.h
                 ${CMAKE_SOURCE_DIR}/binding/binding_layout.h ${CMAKE_SOURCE_DIR}/binding/state_symbols.h)
foreach(tool post_link compare_files)
  add_custom_command(
    OUTPUT ${BRAXILON_HOST_TOOLS}/${tool}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BRAXILON_HOST_TOOLS}
    COMMAND ${BRAXILON_HOST_CXX} -std=c++17 -O1 -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}
            ${CMAKE_SOURCE_DIR}/shipping/${tool}.cpp ${CMAKE_SOURCE_DIR}/peimage/pe_file.cpp
            -o ${BRAXILON_HOST_TOOLS}/${tool}
    DEPENDS ${CMAKE_SOURCE_DIR}/shipping/${tool}.cpp ${CMAKE_SOURCE_DIR}/peimage/pe_file.cpp ${host_headers}
    VERBATIM)
endforeach()
add_custom_target(braxilon_host_tools ALL DEPENDS ${BRAXILON_POST_LINK} ${BRAXILON_HOST_TOOLS}/compare_files)

# braxilon_post_linked(<target>): <target>'s POST_BUILD steps run post_link,
# so the target is linked again whenever post_link changes.
function(braxilon_post_linked target)
  add_dependencies(${target} braxilon_host_tools)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${BRAXILON_POST_LINK})
endfunction()

# Stack protection for the code of both shipped images (the module's, the
# tool's and the PE reader they share): -fstack-protector-strong, with
# libssp.a's guard and failure routine linked into each image (the shared
# libssp-0.dll would be one more DLL to ship and to load). Each image seeds
# the guard itself (module/stack_guard.h).
add_library(braxilon_stack_protection INTERFACE)
target_compile_options(braxilon_stack_protection INTERFACE $<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>)
target_link_libraries(braxilon_stack_protection INTERFACE -l:libssp.a)

# braxilon_shipped_image(<target> <output dir> <file name> [INSTALL]): the
# executable or DLL <target>, compiled with -g, as it ships under <file
# name>. It links into <target>-link/ of the calling folder with a zero
# time stamp, a build id (a debug directory holding a CodeView record,
# which the debug file keeps too, so a symbol store or a crash report
# matches the two) and the NO_SEH flag: no code in the images registers a
# structured exception handler (a frame on fs:[0]); the C run-time's
# longjmp unwinds only frames registered after its setjmp, none of them
# the image's; braxilon-explain's fault handlers are unhandled-exception
# filters and the static winpthreads in it adds a vectored handler, which
# the flag does not concern (tests/package/seh_frames_test.sh checks the
# code). After the POST_BUILD
# steps the caller added before this call, into <output dir> go the image
# stripped, with a debug link to <file name>.debug beside it (its symbols
# and line tables), and sealed (post_link seal). INSTALL installs both with the
# package.
function(braxilon_shipped_image target outdir name)
  cmake_parse_arguments(S "INSTALL" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -g)
  target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp -Wl,--build-id -Wl,--no-seh)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target}-link)
  braxilon_post_linked(${target})
  set(linked $<TARGET_FILE:${target}>)
  set(shipped ${outdir}/${name})
  # SOURCE_DATE_EPOCH=0 keeps objcopy from stamping a time into the header
  # the linker left at 0.
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${objcopy} --only-keep-debug ${linked} ${shipped}.debug
    COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${shipped}.debug ${linked} ${shipped}
    COMMAND ${BRAXILON_POST_LINK} seal ${shipped}
    BYPRODUCTS ${shipped} ${shipped}.debug
    VERBATIM)
  if(S_INSTALL)
    install(PROGRAMS ${shipped} DESTINATION .)
    install(FILES ${shipped}.debug DESTINATION .)
  endif()
endfunction()
