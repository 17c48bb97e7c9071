# The warning options of code with coroutines, beyond the project's own (-Wall -Wextra): GCC 12
# takes the release of each coroutine's frame (Boost.Asio's own operator delete for awaitable
# frames, at the coroutine's closing brace) for a mismatch with the aligned_alloc its inlined
# operator new calls, though the two are Asio's matching pair. The warning points at our closing
# braces, not at Asio's header, so no pragma around the include reaches it: it is switched off
# for the shell's folders, where the program's coroutines are, and for the tests and benchmarks.
set(TESSMEREL_COROUTINE_WARNING_OPTIONS $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>)

# tessmerel_coroutine_warnings(<folder>...): every target compiled in the given folders (added
# with add_subdirectory) and in their subfolders takes TESSMEREL_COROUTINE_WARNING_OPTIONS.
function(tessmerel_coroutine_warnings)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        target_compile_options(${target} PRIVATE ${TESSMEREL_COROUTINE_WARNING_OPTIONS})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    if(subdirs)
      tessmerel_coroutine_warnings(${subdirs})
    endif()
  endforeach()
endfunction()

# tessmerel_module(<name> DIRS <dirs...> DEPS <targets...>)
# A static library tm_<name> from every .cpp in the given folders (globbed, so adding a
# file needs no CMake edit). Headers are included from src/ ("runtime/runtime.h").
function(tessmerel_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS M_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${d}/*.cpp)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    add_library(tm_${name} INTERFACE)
    target_include_directories(tm_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tm_${name} INTERFACE ${M_DEPS})
    return()
  endif()
  add_library(tm_${name} STATIC ${srcs})
  target_include_directories(tm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tm_${name} PUBLIC ${M_DEPS})
endfunction()

# tessmerel_tests(<name> [DIR <folder>] DEPS <targets...>): one GoogleTest program <name>_tests
# from every .cpp in tests/<folder>/ (tests/<name>/ by default), registered with CTest test by test.
function(tessmerel_tests name)
  cmake_parse_arguments(T "" "DIR" "DEPS;PROPERTIES" ${ARGN})
  if(NOT T_DIR)
    set(T_DIR ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${T_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${T_DEPS} GTest::gtest GTest::gmock tm_test_main)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  # The log file's writer, for the tests that log to a file (log::LogConfig::writer).
  target_compile_definitions(${name}_tests PRIVATE
    TESSMEREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TESSMEREL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    TESSMEREL_LOG_WRITER="$<TARGET_FILE:tessmerel-log>")
  add_dependencies(${name}_tests tessmerel-log)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${T_PROPERTIES})
endfunction()
