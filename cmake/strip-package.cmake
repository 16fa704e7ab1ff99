# Run by CPack on the staged package before it is packed: strips every program and stand-in as
# Debian's packaging tools do, of its symbols and of the compiler's .comment and .note sections,
# which no one reads at run time.
file(GLOB commands "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/libexec/ipctalk/*")
foreach(command IN LISTS commands)
  execute_process(COMMAND ${CPACK_IPCTALK_STRIP} --remove-section=.comment --remove-section=.note ${command}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip failed on ${command}")
  endif()
endforeach()
