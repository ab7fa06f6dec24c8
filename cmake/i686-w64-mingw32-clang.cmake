# Cross toolchain for 32-bit Windows with clang and lld: the same mingw-w64
# headers, import libraries and C++ library as the GCC toolchain
# (i686-w64-mingw32.cmake), gcc's libgcc for that target, and the mingw
# binutils for the tools run on the built images.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER   clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_ASM_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET   i686-w64-mingw32)
set(CMAKE_CXX_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_ASM_COMPILER_TARGET i686-w64-mingw32)
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)
set(CMAKE_AR           i686-w64-mingw32-ar)
set(CMAKE_RANLIB       i686-w64-mingw32-ranlib)
set(CMAKE_NM           i686-w64-mingw32-nm)
set(CMAKE_OBJDUMP      i686-w64-mingw32-objdump)
set(CMAKE_OBJCOPY      i686-w64-mingw32-objcopy)
set(CMAKE_STRIP        i686-w64-mingw32-strip)

# gcc's own folder for the target: libgcc, libstdc++ (posix thread model)
# and their headers, which clang does not find by itself.
set(BRAXILON_GCC_DIR /usr/lib/gcc/i686-w64-mingw32/12-posix)
set(CMAKE_CXX_FLAGS_INIT
    "-isystem ${BRAXILON_GCC_DIR}/include/c++ -isystem ${BRAXILON_GCC_DIR}/include/c++/i686-w64-mingw32")
# That libstdc++ uses winpthreads, which gcc's driver adds by itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-fuse-ld=lld -L${BRAXILON_GCC_DIR} -lpthread")
# The module keeps its DWARF for braxilon.dll.debug; lld 14 then also writes
# a .buildid section with a debug directory (a build id), which GNU ld does
# not, and which it has no option to leave out.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -L${BRAXILON_GCC_DIR}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${BRAXILON_GCC_DIR}")

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
