# Whole-process test of a run that cannot start while the launcher is out of descriptors.
if(TARGET launcher)
  lvx_add_gtest(e2e_start_shortage_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/start_shortage_test.cpp
                LIBS lvx_launcher_home)
  add_dependencies(e2e_start_shortage_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
