# Whole-process tests of overlapping runs: shared work files, appending audit logs, RUN nesting
# without end, unique work files of a killed launcher.
if(TARGET launcher)
  lvx_add_gtest(e2e_overlap_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlap_e2e_test.cpp LIBS lvx_launcher_home)
  add_dependencies(e2e_overlap_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
