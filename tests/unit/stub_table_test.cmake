# Runs stub_table.pl generate on a one-entry list and checks its answer: an
# entry routed to the object-support library (its name begins with the
# routing prefix, in either case) is refused with its name, any other
# generates its stub.
#   cmake -DPERL=<perl> -DTOOL=<stub_table.pl> -DDIR=<scratch folder> -DNAME=<entry> -DREFUSED=<0|1> -P stub_table_test.cmake
file(MAKE_DIRECTORY ${DIR})
file(WRITE ${DIR}/entries.txt "# one entry\n${NAME}\n")
file(REMOVE ${DIR}/stub_table.S)
execute_process(COMMAND ${PERL} ${TOOL} generate ${DIR}/entries.txt ${DIR}/stub_table.S
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(REFUSED)
  if(code EQUAL 0 OR EXISTS ${DIR}/stub_table.S)
    message(FATAL_ERROR "stub_table.pl accepted the entry ${NAME}")
  endif()
  if(NOT err MATCHES "bad entry name '${NAME}'")
    message(FATAL_ERROR "stub_table.pl refused ${NAME} without naming it: ${err}")
  endif()
else()
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "stub_table.pl refused the entry ${NAME}: ${err}")
  endif()
  file(READ ${DIR}/stub_table.S table)
  if(NOT table MATCHES "stub_${NAME}:\n        call    \\*_binder_slot\n        \\.asciz  \"${NAME}\"")
    message(FATAL_ERROR "no stub for ${NAME} in the generated table")
  endif()
endif()
