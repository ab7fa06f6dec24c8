# Run by cpack after it made the zip (CPACK_POST_BUILD_SCRIPTS): makes it
# again from the same staged files with shipping/zip_package.pl, so that
# one commit gives the same zip on any machine, for any user, at any time.
# Every entry's time is SOURCE_DATE_EPOCH when it is set; else the time of
# the commit the source tree is a checkout of; else, in a tree that is no
# checkout (an exported archive), 1980-01-01, the earliest a zip can hold.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
  set(epoch 315532800)
  find_program(git git)
  if(git)
    execute_process(COMMAND ${git} -C ${CPACK_BRAXILON_SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    # Only the source tree's own checkout, not one it happens to lie in
    # (both paths compared with their links resolved).
    if(NOT failed)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${CPACK_BRAXILON_SOURCE_DIR}" source)
    endif()
    if(NOT failed AND top STREQUAL source)
      execute_process(COMMAND ${git} -C ${CPACK_BRAXILON_SOURCE_DIR} log -1 --format=%ct
                      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
  endif()
  if(epoch EQUAL 315532800)
    message(STATUS "the source tree is no git checkout and SOURCE_DATE_EPOCH is not set: the zip's entries are dated 1980-01-01")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not '${epoch}'")
endif()

foreach(zip ${CPACK_PACKAGE_FILES})
  # The files cpack staged for it: <top-level directory>/<zip's name less .zip>.
  string(REGEX REPLACE "\\.zip$" "" name ${zip})
  get_filename_component(name ${name} NAME)
  set(staged ${CPACK_TOPLEVEL_DIRECTORY}/${name})
  if(NOT IS_DIRECTORY ${staged})
    message(FATAL_ERROR "no staged files for ${zip} in ${staged}")
  endif()
  execute_process(COMMAND ${CPACK_BRAXILON_PERL} ${CPACK_BRAXILON_SOURCE_DIR}/shipping/zip_package.pl ${zip} ${epoch} ${staged}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "shipping/zip_package.pl could not make ${zip}")
  endif()
endforeach()
