# Whole-process reliability tests of the launcher: hostile clients on its service ports, kill -9
# during runs, and arrivals in bursts. The long forms run by hand with LVX_RELIABILITY_LONG=1.
if(TARGET launcher)
  add_library(lvx_reliability_support STATIC ${CMAKE_CURRENT_LIST_DIR}/reliability_support.cpp)
  target_link_libraries(lvx_reliability_support PUBLIC lvx_launcher_home GTest::gtest)
  target_include_directories(lvx_reliability_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})

  lvx_add_gtest(reliability_hostile_clients SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_clients_test.cpp
                LIBS lvx_reliability_support)
  add_dependencies(reliability_hostile_clients launcher gslc lumores_bundle q9file)
endif()
if(TARGET lvx_reliability_support)
  lvx_add_gtest(reliability_crash_restart SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_restart_test.cpp
                LIBS lvx_reliability_support)
  add_dependencies(reliability_crash_restart launcher gslc lumores_bundle q9file)
endif()
if(TARGET lvx_reliability_support)
  lvx_add_gtest(reliability_exactly_once SOURCES ${CMAKE_CURRENT_LIST_DIR}/exactly_once_test.cpp
                LIBS lvx_reliability_support)
  add_dependencies(reliability_exactly_once launcher gslc lumores_bundle q9file)
endif()
