# Included by scripts/build after each package's project() call. At the end of the package's
# CMakeLists.txt, every target built only from the package's test/ folder (test programs, their
# plug-ins and support libraries) leaves the default target and joins the `kestrane_tests`
# target instead. One configuration, tests on, then serves every build: the demo's build leaves
# the test programs out, a later build with the tests compiles only them, and no source is
# compiled twice because a build option changed.
if(NOT CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR OR COMMAND kestrane_set_tests_apart)
  return()
endif()

function(kestrane_set_tests_apart)
  set(test_dir "${CMAKE_SOURCE_DIR}/test/")
  string(LENGTH "${test_dir}" test_dir_length)
  get_property(targets DIRECTORY "${CMAKE_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
  set(apart "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|(SHARED|STATIC|MODULE|OBJECT)_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(only_tests TRUE)
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
      string(SUBSTRING "${path}" 0 ${test_dir_length} start)
      if(NOT start STREQUAL test_dir)
        set(only_tests FALSE)
        break()
      endif()
    endforeach()
    if(only_tests AND sources)
      list(APPEND apart ${target})
    endif()
  endforeach()
  add_custom_target(kestrane_tests)
  if(apart)
    set_target_properties(${apart} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    add_dependencies(kestrane_tests ${apart})
  endif()
endfunction()

cmake_language(DEFER CALL kestrane_set_tests_apart)
