include(GoogleTest)

# wy_test(<name> SOURCES <files...> LIBS <libs...> [TIMEOUT <s>])
# One GoogleTest executable; every test case gets its own CTest entry with a
# time-out, so a hang fails the run instead of stalling it.
function(wy_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               # One variable per property: a list here would be split into
               # separate property arguments on its way to the test script.
               ENVIRONMENT "WY_BUILD_DIR=${CMAKE_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "WY_ROM_DIR=set:${WY_ROM_DIR}")
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/wy_ta.cmake)
