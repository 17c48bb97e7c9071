# tessmerel_shell_folder(<folder> DEPS <targets...>)
# The static library tm_shell_<folder> from src/shell/<folder>/*.cpp. DEPS is what the folder
# may use: other shell folders (tm_shell_<name>) and modules.
function(tessmerel_shell_folder folder)
  cmake_parse_arguments(S "" "" "DEPS" ${ARGN})
  tessmerel_module(shell_${folder} DIRS shell/${folder} DEPS ${S_DEPS})
  # The shell's folders are where the program's coroutines are (TessmerelModule.cmake).
  get_target_property(type tm_shell_${folder} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(tm_shell_${folder} PRIVATE ${TESSMEREL_COROUTINE_WARNING_OPTIONS})
  endif()
  set(shell_deps)
  foreach(dep IN LISTS S_DEPS)
    if(dep MATCHES "^tm_shell_(.+)$")
      list(APPEND shell_deps ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY TM_SHELL_DEPS_${folder} "${shell_deps}")
endfunction()

# The shell folders <folder> may use: those it links and, through them, theirs. A folder met
# again on the way down is a cycle and fails the configure.
function(_tm_shell_reach folder path out)
  if(folder IN_LIST path)
    list(APPEND path ${folder})
    list(JOIN path " -> " cycle)
    message(FATAL_ERROR "The shell folders link in a cycle: ${cycle}")
  endif()
  get_property(known GLOBAL PROPERTY TM_SHELL_DEPS_${folder} SET)
  if(NOT known)
    list(GET path -1 user)
    message(FATAL_ERROR "src/shell/${user} links tm_shell_${folder}, which is no shell folder")
  endif()
  get_property(deps GLOBAL PROPERTY TM_SHELL_DEPS_${folder})
  set(reach ${deps})
  set(down ${path})
  list(APPEND down ${folder})
  foreach(dep IN LISTS deps)
    _tm_shell_reach(${dep} "${down}" below)
    list(APPEND reach ${below})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set(${out} "${reach}" PARENT_SCOPE)
endfunction()

# Checks the folders' link lists for cycles, then adds the build step that checks each folder
# includes only headers of itself and of the folders it may use.
function(tessmerel_shell_check_layout folders)
  set(layout_file ${CMAKE_BINARY_DIR}/shell_layout.cmake)
  set(layout "")
  foreach(folder IN LISTS folders)
    _tm_shell_reach(${folder} "" reach)
    string(APPEND layout "set(TM_SHELL_MAY_USE_${folder} \"${reach}\")\n")
  endforeach()
  string(APPEND layout "set(TM_SHELL_FOLDERS \"${folders}\")\n")
  file(CONFIGURE OUTPUT ${layout_file} CONTENT "${layout}")

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/shell/*.h ${PROJECT_SOURCE_DIR}/src/shell/*.cpp)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_shell_includes.cmake)
  set(stamp ${CMAKE_BINARY_DIR}/shell_layout.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYOUT=${layout_file} -DSHELL_DIR=${PROJECT_SOURCE_DIR}/src/shell -P ${script}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources} ${layout_file} ${script}
    COMMENT "Checking the shell folders' includes"
    VERBATIM)
  add_custom_target(tm_shell_layout ALL DEPENDS ${stamp})
  foreach(folder IN LISTS folders)
    add_dependencies(tm_shell_${folder} tm_shell_layout)
  endforeach()
endfunction()
