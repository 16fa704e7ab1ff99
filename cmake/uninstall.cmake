# `cmake --build BUILD --target uninstall`: removes every file the last install of BUILD put in
# place (install_manifest.txt), then the folders the installs made (recorded by
# record-folders.cmake), deepest first and only when empty; a folder that stood before an install
# is never touched, and one still in use stays recorded for a later uninstall. Both lists name
# paths without DESTDIR: give the same DESTDIR as the install. An index that mandb wrote into a
# man folder is not the install's and stays (mandb run again brings it up to date).
# Run with -DIPCTALK_BUILD=BUILD.
set(manifest "${IPCTALK_BUILD}/install_manifest.txt")
set(record "${IPCTALK_BUILD}/install_folders.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "uninstall: no ${manifest}: nothing was installed from this build")
endif()
file(STRINGS "${manifest}" files)
foreach(file IN LISTS files)
  set(file "$ENV{DESTDIR}${file}")
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    file(REMOVE "${file}")
    message(STATUS "removed ${file}")
  endif()
endforeach()
set(folders "")
if(EXISTS "${record}")
  file(STRINGS "${record}" folders)
endif()
# Deepest first: sorted downwards, a folder comes before its parent, whose path begins it.
list(SORT folders ORDER DESCENDING)
set(still "")
foreach(recorded IN LISTS folders)
  set(folder "$ENV{DESTDIR}${recorded}")
  if(NOT IS_DIRECTORY "${folder}" OR IS_SYMLINK "${folder}")
    continue()
  endif()
  # rmdir removes a folder only while it is empty, so what anyone else put there stays.
  execute_process(COMMAND rmdir -- "${folder}" RESULT_VARIABLE kept OUTPUT_QUIET ERROR_QUIET)
  if(kept)
    message(STATUS "kept ${folder}: it holds what this build did not install")
    list(APPEND still "${recorded}")
  else()
    message(STATUS "removed ${folder}/")
  endif()
endforeach()
file(REMOVE "${manifest}" "${record}")
if(still)
  list(JOIN still "\n" lines)
  file(WRITE "${record}" "${lines}\n")
endif()
