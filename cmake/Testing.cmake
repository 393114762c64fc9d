# Test programs. Every test names its sources and the libraries it links.
#
# volken_gtest(<name> SOURCES <files...> LIBRARIES <targets...> [TIMEOUT <s>])
#   A GoogleTest program whose tests CTest lists one by one.
# volken_qt_test(<name> SOURCES <files...> LIBRARIES <targets...>)
#   A QtTest program, run offscreen as one CTest test.
# Both see the stand-in peers (VOLKEN_FAKES_DIR), the build folder and the
# engine binary (ZENTRAKEEP_BIN) that integration tests start, and both start
# in a session of their own (tests/support/isolated_process.cpp): a temporary
# HOME with every XDG folder in it, buses that lead nowhere.
function(volken_gtest name)
  cmake_parse_arguments(arg "" "TIMEOUT" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} volken_test_support volken_test_isolation GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${arg_TIMEOUT})
endfunction()

function(volken_qt_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} Qt6::Test volken_test_support volken_test_isolation)
  target_compile_definitions(${name} PRIVATE
    VOLKEN_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ZENTRAKEEP_BIN="$<TARGET_FILE:zentrakeep>")
  add_dependencies(${name} zentrakeep)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTWEBENGINE_DISABLE_SANDBOX=1")
endfunction()
