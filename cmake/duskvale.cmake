# duskvale_add_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS label ...])
# Builds one GoogleTest binary and registers each of its tests with CTest.
# Tests labelled "concurrent" are also run in the ThreadSanitizer build; the target
# duskvale_concurrent_tests builds just their binaries.
function(duskvale_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT DUSKVALE_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    DUSKVALE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    DUSKVALE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(props TIMEOUT 120)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if("concurrent" IN_LIST T_LABELS)
    add_dependencies(duskvale_concurrent_tests ${T_NAME})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
