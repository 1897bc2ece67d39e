# Run by CPack on its staging folder before the packages are made: strips the
# programs as Debian's dh_strip does, with the .comment and .note sections
# (CPACK_STRIP_FILES would leave those, and lintian points them out).
file(GLOB _programs "${CPACK_TEMPORARY_DIRECTORY}/*/usr/bin/*")
foreach(program ${_programs})
  execute_process(COMMAND "${CPACK_VIREON_STRIP}" --remove-section=.comment --remove-section=.note
                          --strip-unneeded "${program}"
                  RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "strip failed on ${program}")
  endif()
endforeach()
