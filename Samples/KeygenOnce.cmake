# Makes the sample's signing key pair once; later builds keep it.
if(NOT EXISTS ${OUT}/codekey.secret)
  execute_process(COMMAND ${PACK} keygen --out ${OUT} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "keygen failed")
  endif()
endif()
