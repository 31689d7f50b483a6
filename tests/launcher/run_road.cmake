# The run road: time schedule, watch loading, pending queue, trigger callback, dispatcher/timer and
# workers.
if(TARGET lvxlauncher)
  set(_road_tests run_road_schedule_test time_schedule_test.cpp
                  run_road_watch_test watch_loading_test.cpp
                  run_road_pending_test pending_queue_test.cpp)
  if(TARGET galvrmgr)
    list(APPEND _road_tests run_road_trigger_test trigger_callback_test.cpp
                            run_road_dispatch_test run_dispatch_test.cpp)
  endif()
  while(_road_tests)
    list(POP_FRONT _road_tests _name _source)
    lvx_add_gtest(${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_source} LIBS lvxlauncher ${LVX_PLATFORM_LIBS})
  endwhile()
endif()
