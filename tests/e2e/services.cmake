# Whole-process tests of the launcher's services: rule exits, the audit log and the file journal,
# the report log and the control service. lvx_launcher_home comes from startup.cmake and the test
# exits from tests/cardio/rule_exits.cmake; both are resolved when the build is generated.
if(TARGET launcher)
  lvx_add_gtest(e2e_services_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_e2e_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/control_e2e_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/report_log_e2e_test.cpp
    LIBS lvx_launcher_home)
  add_dependencies(e2e_services_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
  if(TARGET lvxlauncher AND TARGET quorcore AND TARGET galvrmgr AND TARGET gresname AND TARGET galvadpt)
    lvx_add_gtest(e2e_exits_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/exits_e2e_test.cpp LIBS lvx_launcher_home)
    add_dependencies(e2e_exits_tests launcher gslc lumores_bundle quorcore lvxfile q9file
                     lvx_test_exits lvx_exit_program)
  endif()
endif()
# The service listeners under stress and misuse; shares the reliability tests' home and clients.
if(TARGET launcher)
  lvx_add_gtest(e2e_service_listeners_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_listeners_e2e_test.cpp
    LIBS lvx_launcher_home lvx_reliability_support)
  target_include_directories(e2e_service_listeners_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/reliability)
  add_dependencies(e2e_service_listeners_tests launcher gslc lumores_bundle quorcore lvxfile q9file)
endif()
