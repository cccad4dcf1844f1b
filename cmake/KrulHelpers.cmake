# krul_add_library(NAME SOURCES ... [DEPS ...])
# One static library per subsystem; sources are listed relative to the folder.
function(krul_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC krul_common ${ARG_DEPS})
endfunction()

# krul_add_gtest(NAME SOURCES ... [DEPS ...])
# One GoogleTest executable per subsystem, registered with ctest as one test:
# suites that share an expensive fixture (a ZooKeeper server) start it once.
function(krul_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE krul_common ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/cpp")
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=0)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
