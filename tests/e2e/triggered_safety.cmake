# Whole-process tests of what must never happen to a user's data: two launchers on one home, files
# taken half-written, links followed, failed runs that publish or lose data, shadows left behind.
if(TARGET launcher)
  if(NOT TARGET lvx_launcher_home)
    add_library(lvx_launcher_home STATIC ${CMAKE_SOURCE_DIR}/tests/support/home/launcher_home.cpp)
    target_compile_definitions(lvx_launcher_home PUBLIC LVX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    target_include_directories(lvx_launcher_home PUBLIC ${CMAKE_SOURCE_DIR}/tests/support/home)
  endif()
  lvx_add_gtest(e2e_triggered_safety_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/triggered_safety_test.cpp
                LIBS lvx_launcher_home)
  add_dependencies(e2e_triggered_safety_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
