# Adds every immediate subfolder of the current source folder that holds a
# CMakeLists.txt, in name order, so a new component needs no edit here.
function(nimbrel_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# nimbrel_test(NAME SOURCES... [LIBS libs...] [LABELS labels...])
# One GoogleTest program, one ctest entry. The label "threaded" puts it in the
# ThreadSanitizer run as well.
function(nimbrel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE nimbrel_core nimbrel_test_support GTest::gtest GTest::gmock ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
  nimbrel_sanitizer_environment(${name})
endfunction()

# Under ThreadSanitizer a test and every process it starts read the
# suppressions for the system libraries it cannot see into; options the
# caller sets in TSAN_OPTIONS are kept.
function(nimbrel_sanitizer_environment name)
  if(NIMBREL_SANITIZE STREQUAL "thread")
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 "TSAN_OPTIONS=string_append::suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
endfunction()
