# One manual page: scdoc reads the source on standard input and writes the
# page on standard output (cmake -DSCDOC= -DIN= -DOUT= -P scdoc.cmake).
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.new RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT}.new)
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
file(RENAME ${OUT}.new ${OUT})
