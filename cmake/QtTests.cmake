# volken_add_qt_tests(<folder> <libraries...>): one QtTest program per
# tst_*.cpp file in <folder>, run offscreen by CTest.
function(volken_add_qt_tests folder)
  file(GLOB tests CONFIGURE_DEPENDS "${folder}/tst_*.cpp")
  foreach(src ${tests})
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARGN} Qt6::Test volken_test_support)
    target_compile_definitions(${name} PRIVATE
      VOLKEN_FAKES_DIR="${VOLKEN_FAKES_DIR}"
      VOLKEN_BUILD_DIR="${CMAKE_BINARY_DIR}"
      ZENTRAKEEP_BIN="$<TARGET_FILE:zentrakeep>")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTWEBENGINE_DISABLE_SANDBOX=1")
  endforeach()
endfunction()
