# cmake -DLAYOUT=<shell_layout.cmake> -DSHELL_DIR=<src/shell> -P check_shell_includes.cmake
# Fails when a file of a shell folder includes a header of a shell folder it may not use (one
# it does not link, directly or through the folders it links), or a shell header by a path
# outside the folders.
cmake_minimum_required(VERSION 3.25)
include(${LAYOUT})
set(faults "")
foreach(folder IN LISTS TM_SHELL_FOLDERS)
  set(allowed ${folder} ${TM_SHELL_MAY_USE_${folder}})
  file(GLOB_RECURSE files ${SHELL_DIR}/${folder}/*.h ${SHELL_DIR}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"shell/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
      file(RELATIVE_PATH where ${SHELL_DIR}/.. ${file})
      if(NOT header MATCHES "^shell/([^/]+)/")
        string(APPEND faults "  src/${where} includes ${header}, which is in no shell folder\n")
      elseif(NOT CMAKE_MATCH_1 IN_LIST allowed)
        string(APPEND faults
          "  src/${where} includes ${header}, but tm_shell_${folder} does not link tm_shell_${CMAKE_MATCH_1}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Shell folders include headers they may not use:\n${faults}")
endif()
