# Run at install time, before any file is installed: records each folder this install is about to
# make (the destinations and their parents that do not exist yet under DESTDIR) in
# IPCTALK_FOLDER_RECORD, one absolute path a line without DESTDIR, as install_manifest.txt names
# the files, added to what earlier installs recorded. The
# uninstall removes only these, so a folder that stood before the install is never removed.
# Expects IPCTALK_DESTINATIONS (folders relative to the prefix, or absolute) and
# IPCTALK_FOLDER_RECORD.
set(made "")
if(EXISTS "${IPCTALK_FOLDER_RECORD}")
  file(STRINGS "${IPCTALK_FOLDER_RECORD}" made)
endif()
foreach(destination IN LISTS IPCTALK_DESTINATIONS)
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  set(folder "${destination}")
  cmake_path(NORMAL_PATH folder)
  string(REGEX REPLACE "(.)/$" "\\1" folder "${folder}")
  while(NOT IS_DIRECTORY "$ENV{DESTDIR}${folder}")
    list(APPEND made "${folder}")
    cmake_path(GET folder PARENT_PATH parent)
    if(parent STREQUAL folder)
      break()
    endif()
    set(folder "${parent}")
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
list(JOIN made "\n" lines)
if(made)
  file(WRITE "${IPCTALK_FOLDER_RECORD}" "${lines}\n")
endif()
