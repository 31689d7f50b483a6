# Whole-process tests of the schedule: thread limits, time slots, pause and resume, correlated
# inputs, pending marks and threshold pushes; the burst audit and the elapsed times of runs.
if(TARGET launcher)
  add_library(lvx_schedule_support STATIC ${CMAKE_CURRENT_LIST_DIR}/schedule_support.cpp)
  target_link_libraries(lvx_schedule_support PUBLIC lvx_reliability_support lvx_launcher_home GTest::gtest)
  target_include_directories(lvx_schedule_support PRIVATE ${CMAKE_SOURCE_DIR}/tests/reliability)
  target_include_directories(lvx_schedule_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  lvx_add_gtest(e2e_schedule_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/schedule_e2e_test.cpp LIBS lvx_schedule_support)
  add_dependencies(e2e_schedule_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
if(TARGET launcher)
  lvx_add_gtest(e2e_run_audit_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_audit_e2e_test.cpp LIBS lvx_schedule_support)
  add_dependencies(e2e_run_audit_tests launcher lvxrun gslc lumores_bundle quorcore lvxfile q9file)
endif()
