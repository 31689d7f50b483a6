# Whole-process tests of what must never happen to a user's data: two launchers on one home, files
# taken half-written, links followed, failed runs that publish or lose data, shadows left behind.
if(TARGET launcher)
  lvx_add_gtest(e2e_triggered_safety_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/triggered_safety_test.cpp
                LIBS lvx_launcher_home)
  add_dependencies(e2e_triggered_safety_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
