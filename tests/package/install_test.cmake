# cmake --install and the zip give the same four files: the stripped module
# the tests load (byte for byte), its debug file, braxilon.txt with this
# build's binding requirements and the module's file version, and
# braxilon-explain.exe.
#   cmake -DBUILD=<build tree> -DSCRATCH=<folder> -DVERSION=<x.y.z> -P install_test.cmake
file(REMOVE_RECURSE ${SCRATCH})
set(built ${BUILD}/module)

function(expect_package dir)
  foreach(name braxilon.dll braxilon.dll.debug braxilon.txt braxilon-explain.exe)
    if(NOT EXISTS ${dir}/${name})
      message(FATAL_ERROR "${dir} has no ${name}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${dir}/${name} ${built}/${name} RESULT_VARIABLE differs)
    if(differs)
      message(FATAL_ERROR "${dir}/${name} is not the build's ${built}/${name}")
    endif()
  endforeach()
  file(READ ${dir}/braxilon.txt notes)
  foreach(line "run-time version    5.1 or newer (version rule 0x04)"
               "run-time variant    either: the registry's Selector, else S, then M (selector flags 0x00)"
               "exit code -1" "F7 C2" "braxilon.dll        the module, stripped; file version ${VERSION}.0")
    string(FIND "${notes}" "${line}" at)
    if(at LESS 0)
      message(FATAL_ERROR "${dir}/braxilon.txt does not say: ${line}")
    endif()
  endforeach()
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${SCRATCH}/prefix RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cmake --install failed")
endif()
expect_package(${SCRATCH}/prefix)

execute_process(COMMAND cpack --config ${BUILD}/CPackConfig.cmake -B ${SCRATCH}/zip RESULT_VARIABLE failed)
set(zip ${SCRATCH}/zip/braxilon-${VERSION}-win32.zip)
if(failed OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack made no ${zip}")
endif()
file(MAKE_DIRECTORY ${SCRATCH}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${SCRATCH}/unpacked RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot unpack ${zip}")
endif()
expect_package(${SCRATCH}/unpacked/braxilon-${VERSION}-win32)
file(REMOVE_RECURSE ${SCRATCH})
