# Run at install time: writes each page with the folders of this install in place of the
# package's own (the sources read as the package installs them, under /usr), compresses it and
# installs it. The prefix is the one given to `cmake --install` (or CPack), so a page names the
# folders where the files really are; file(INSTALL) honours DESTDIR and records each page in
# the install manifest.
# Expects IPCTALK_PAGE_SOURCES (the sources), IPCTALK_PAGE_NAMES (the installed names, without
# .gz), IPCTALK_PAGE_STAGE (a folder of the build tree, in which each install writes a folder of
# its own, so that two at once never meet), IPCTALK_VERSION, IPCTALK_GZIP and the
# install folders IPCTALK_BINDIR, IPCTALK_LIBEXECDIR, IPCTALK_DATADIR, IPCTALK_MANDIR (relative
# to the prefix, or absolute).
foreach(dir BINDIR LIBEXECDIR DATADIR MANDIR)
  if(IS_ABSOLUTE "${IPCTALK_${dir}}")
    set(full_${dir} "${IPCTALK_${dir}}")
  else()
    set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${IPCTALK_${dir}}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${IPCTALK_PAGE_STAGE}")
execute_process(COMMAND mktemp -d "${IPCTALK_PAGE_STAGE}/install.XXXXXX" OUTPUT_VARIABLE stage
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed OR NOT IS_DIRECTORY "${stage}")
  message(FATAL_ERROR "cannot make a folder in ${IPCTALK_PAGE_STAGE} to write the pages in")
endif()
set(IPCTALK_PAGE_STAGE "${stage}")
set(pages "")
foreach(source name IN ZIP_LISTS IPCTALK_PAGE_SOURCES IPCTALK_PAGE_NAMES)
  file(READ "${source}" text)
  # The longest path first, so that a shorter one never takes part of it.
  string(REPLACE "/usr/share/bash-completion/completions/ipctalk"
                 "${full_DATADIR}/bash-completion/completions/ipctalk" text "${text}")
  string(REPLACE "/usr/libexec/ipctalk" "${full_LIBEXECDIR}/ipctalk" text "${text}")
  string(REPLACE "/usr/share/ipctalk" "${full_DATADIR}/ipctalk" text "${text}")
  string(REPLACE "/usr/share/man" "${full_MANDIR}" text "${text}")
  string(REPLACE "/usr/bin/ipctalk" "${full_BINDIR}/ipctalk" text "${text}")
  string(REGEX REPLACE "\"ipctalk [0-9.]+\"" "\"ipctalk ${IPCTALK_VERSION}\"" text "${text}")
  file(WRITE "${IPCTALK_PAGE_STAGE}/${name}" "${text}")
  execute_process(COMMAND "${IPCTALK_GZIP}" -9nf "${IPCTALK_PAGE_STAGE}/${name}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${IPCTALK_PAGE_STAGE}/${name}")
  endif()
  list(APPEND pages "${IPCTALK_PAGE_STAGE}/${name}.gz")
endforeach()
file(INSTALL DESTINATION "${full_MANDIR}/man1" TYPE FILE FILES ${pages})
file(REMOVE_RECURSE "${IPCTALK_PAGE_STAGE}")
