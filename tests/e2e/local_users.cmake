# Whole-process tests with a second local user attacking the launcher's files, shared memory,
# semaphores, temporary directory and control service (and the launcher run as a user of its own).
if(TARGET launcher)
  lvx_add_gtest(e2e_local_users_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_users_e2e_test.cpp
                LIBS lvx_launcher_home lvx_reliability_support)
  target_include_directories(e2e_local_users_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/reliability)
  add_dependencies(e2e_local_users_tests launcher lvxrun gslc lumores_bundle quorcore lvxfile q9file)
endif()
