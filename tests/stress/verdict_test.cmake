# Runs the stress tool with a planted fault and checks that its verdict sees
# it: exit code 1, "LOSS", and each of the figures given.
#   cmake -DRUN=<wine-run> -DTOOL=<stress_binding.exe> -DPLANT=<name> "-DFIGURES=<regex>;..." -P verdict_test.cmake
execute_process(COMMAND ${RUN} ${TOOL} 2 4 --plant ${PLANT}
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT code EQUAL 1)
  message(FATAL_ERROR "the tool exited with ${code}, not 1, on the planted fault ${PLANT}")
endif()
foreach(figure IN LISTS FIGURES ITEMS "\nLOSS\n")
  if(NOT out MATCHES "${figure}")
    message(FATAL_ERROR "the tool's report has no '${figure}'")
  endif()
endforeach()
