# cmake --install and the zip give the same five files: the stripped module
# the tests load (byte for byte), its debug file, braxilon.txt with this
# build's binding requirements and the module's file version, and
# braxilon-explain.exe with its debug file. The zip holds them in byte order
# of their names, owned by no one (0 0), 0755 for the images and 0644 for
# the rest, each dated SOURCE_DATE_EPOCH; packed again in another time zone
# and umask, it is the same bytes.
#   cmake -DBUILD=<build tree> -DSCRATCH=<folder> -DVERSION=<x.y.z> -P install_test.cmake
file(REMOVE_RECURSE ${SCRATCH})
set(built ${BUILD}/module)

function(expect_package dir)
  foreach(name braxilon.dll braxilon.dll.debug braxilon.txt braxilon-explain.exe braxilon-explain.exe.debug)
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
               "exit code -1" "F7 C2" "braxilon.dll        the module, stripped; file version ${VERSION}.0"
               "braxilon-explain.exe --pid <the process's id>")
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

# pack(<folder> <command prefix...>): the zip cpack makes in <folder>.
function(pack folder)
  execute_process(COMMAND ${ARGN} cpack --config ${BUILD}/CPackConfig.cmake -B ${SCRATCH}/${folder}
                  RESULT_VARIABLE failed OUTPUT_QUIET)
  if(failed OR NOT EXISTS ${SCRATCH}/${folder}/braxilon-${VERSION}-win32.zip)
    message(FATAL_ERROR "cpack made no braxilon-${VERSION}-win32.zip in ${SCRATCH}/${folder}")
  endif()
endfunction()

pack(zip ${CMAKE_COMMAND} -E env --unset=SOURCE_DATE_EPOCH TZ=UTC0)
set(zip ${SCRATCH}/zip/braxilon-${VERSION}-win32.zip)
pack(again sh -c "umask 077 && exec \"$@\"" sh ${CMAKE_COMMAND} -E env --unset=SOURCE_DATE_EPOCH TZ=XYZ-13)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${zip} ${SCRATCH}/again/braxilon-${VERSION}-win32.zip
                RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "packed again in another time zone and umask, the zip is not the same bytes")
endif()

pack(dated ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=946684800)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 ${CMAKE_COMMAND} -E tar tvf
                        ${SCRATCH}/dated/braxilon-${VERSION}-win32.zip
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(want braxilon-explain.exe braxilon-explain.exe.debug braxilon.dll braxilon.dll.debug braxilon.txt)
list(LENGTH listing count)
if(failed OR NOT count EQUAL 5)
  message(FATAL_ERROR "the zip does not list five entries:\n${listing}")
endif()
foreach(entry IN ZIP_LISTS listing want)
  if(entry_1 MATCHES "\\.(dll|exe)$")
    set(mode "-rwxr-xr-x")
  else()
    set(mode "-rw-r--r--")
  endif()
  if(NOT entry_0 MATCHES "^${mode} +0 0 +0 +[0-9]+ +1 Jan +2000 +braxilon-${VERSION}-win32/${entry_1}$")
    message(FATAL_ERROR "expected ${mode}, owner 0 0, 1 Jan 2000 and braxilon-${VERSION}-win32/${entry_1}, in this order; the zip lists: ${entry_0}")
  endif()
endforeach()
file(MAKE_DIRECTORY ${SCRATCH}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${SCRATCH}/unpacked RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot unpack ${zip}")
endif()
expect_package(${SCRATCH}/unpacked/braxilon-${VERSION}-win32)
file(REMOVE_RECURSE ${SCRATCH})
