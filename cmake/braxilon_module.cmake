# How braxilon.dll is put together: one set of objects for the code, the module
# records compiled once per variant (they carry the binding requirements), the
# export list, and a finishing step on the linked image that splits it into
# the stripped module and its debug symbols.

if(NOT CMAKE_OBJCOPY OR NOT CMAKE_NM)
  message(FATAL_ERROR "the toolchain file must name the target's objcopy and nm (CMAKE_OBJCOPY, CMAKE_NM)")
endif()

add_library(braxilon_product_flags INTERFACE)
target_compile_options(braxilon_product_flags INTERFACE
  ${BRAXILON_WARNINGS}
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>
  $<$<COMPILE_LANGUAGE:C,CXX>:-O2 -fno-asynchronous-unwind-tables>
  -g)
target_compile_definitions(braxilon_product_flags INTERFACE
  __USE_MINGW_ANSI_STDIO=0 WIN32_LEAN_AND_MEAN)
target_include_directories(braxilon_product_flags INTERFACE ${CMAKE_SOURCE_DIR})

# Every variant carries the same version resource.
braxilon_version_resource(braxilon_module_version braxilon.dll DLL
  "The program BRAXILON, called by the Quillmere run-time system")

# braxilon_unprotected_code(): the module's code and owrtsglu's
# platform-free procedures compiled once more without stack protection
# (braxilon_code_unprotected, braxilon_core_unprotected), for a module the
# benchmarks set beside the protected one.
function(braxilon_unprotected_code)
  if(TARGET braxilon_code_unprotected)
    return()
  endif()
  foreach(code braxilon_code braxilon_core)
    get_target_property(sources ${code} SOURCES)
    get_target_property(folder ${code} SOURCE_DIR)
    list(TRANSFORM sources PREPEND ${folder}/ REGEX "^[^/]")
    if(code STREQUAL braxilon_code)
      add_library(${code}_unprotected OBJECT ${sources})
    else()
      add_library(${code}_unprotected STATIC ${sources})
    endif()
    target_link_libraries(${code}_unprotected PRIVATE braxilon_product_flags)
    target_compile_options(${code}_unprotected PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-fno-stack-protector>)
    add_dependencies(${code}_unprotected ${code})
  endforeach()
endfunction()

# braxilon_module(<target> <output dir> SELECTOR_FLAGS s VERSION_RULE r MAJOR m MINOR n MODULE_FLAGS f [UNPROTECTED])
# Links braxilon.dll with those settings and finishes its stub section;
# UNPROTECTED builds it without stack protection. The
# unstripped link stays in <target>-link/ of the calling folder; into
# <output dir> go the module as a user gets it (braxilon_shipped_image:
# stripped, with braxilon.dll.debug beside it), and braxilon.syms: the
# unstripped image's symbols, for tests that read internal records of the
# loaded module, the image base first (module_symbols.sh).
function(braxilon_module target outdir)
  cmake_parse_arguments(M "UNPROTECTED" "SELECTOR_FLAGS;VERSION_RULE;MAJOR;MINOR;MODULE_FLAGS" "" ${ARGN})
  set(code braxilon_code)
  set(core braxilon_core)
  set(protection braxilon_stack_protection)
  if(M_UNPROTECTED)
    braxilon_unprotected_code()
    set(code braxilon_code_unprotected)
    set(core braxilon_core_unprotected)
    set(protection)
  endif()
  add_library(${target} SHARED
    ${CMAKE_SOURCE_DIR}/module/module_records.cpp
    ${CMAKE_SOURCE_DIR}/module/braxilon.def
    $<TARGET_OBJECTS:${code}>
    $<TARGET_OBJECTS:braxilon_module_version>)
  target_link_libraries(${target} PRIVATE braxilon_product_flags ${protection} ${core})
  if(M_UNPROTECTED)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-fno-stack-protector>)
  endif()
  target_compile_definitions(${target} PRIVATE
    BRAXILON_SELECTOR_FLAGS=${M_SELECTOR_FLAGS}
    BRAXILON_VERSION_RULE=${M_VERSION_RULE}
    BRAXILON_REQUIRED_MAJOR=${M_MAJOR}
    BRAXILON_REQUIRED_MINOR=${M_MINOR}
    BRAXILON_MODULE_FLAGS=${M_MODULE_FLAGS})
  # The image base is the one GNU ld picks by itself for braxilon.dll (from
  # the name), given so that every linker builds the same image.
  target_link_options(${target} PRIVATE
    -static-libgcc -static-libstdc++
    -Wl,--image-base=0x6f440000
    -Wl,-e,_module_entry@12
    -Wl,--disable-runtime-pseudo-reloc)
  target_link_libraries(${target} PRIVATE user32 advapi32 kernel32)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME braxilon SUFFIX ".dll"
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target}-lib)
  set(linked $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${BRAXILON_POST_LINK} stubs ${linked}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/module_symbols.sh ${CMAKE_OBJDUMP} ${CMAKE_NM} ${linked} ${outdir}/braxilon.syms
    BYPRODUCTS ${outdir}/braxilon.syms
    VERBATIM)
  braxilon_shipped_image(${target} ${outdir} braxilon.dll)
endfunction()
