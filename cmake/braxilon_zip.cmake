# Run by cpack after it made the zip (CPACK_POST_BUILD_SCRIPTS): makes it
# again from the same staged files with shipping/zip_package.pl, so that
# one commit gives the same zip on any machine, for any user, at any time.
# Every entry's time is SOURCE_DATE_EPOCH when it is set; else the time of
# the commit the source tree is a checkout of; else, in a tree that is no
# checkout (an exported archive, unpacked without .git), 1980-01-01, the
# earliest a zip can hold, said on the build's output (README: "What a user
# receives").
# The commit's time is read also from a checkout that another user owns,
# which git refuses to work in ("dubious ownership") unless told it is
# safe: the build runs that checkout's own build files anyway, so reading
# one commit's time from it trusts it no further. A checkout git still
# cannot read ends the packing with git's own words, never with another date.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
elseif(NOT EXISTS ${CPACK_BRAXILON_SOURCE_DIR}/.git)
  # .git is a folder in a clone, a file in a worktree of one.
  set(epoch 315532800)
  message(STATUS "the source tree is no git checkout and SOURCE_DATE_EPOCH is not set: the zip's entries are dated 1980-01-01")
else()
  find_program(git git)
  if(NOT git)
    message(FATAL_ERROR "the source tree is a git checkout, but there is no git to read its commit's time: install git or set SOURCE_DATE_EPOCH")
  endif()
  file(REAL_PATH "${CPACK_BRAXILON_SOURCE_DIR}" source)
  set(git_read ${git} -c safe.directory=${source} -C ${source} --no-pager)
  execute_process(COMMAND ${git_read} log -1 --no-show-signature --format=%ct HEAD
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE why RESULT_VARIABLE failed)
  if(failed)
    string(STRIP "${why}" why)
    message(FATAL_ERROR "cannot read the commit's time of the checkout ${source} (set SOURCE_DATE_EPOCH to date the zip instead): ${why}")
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
