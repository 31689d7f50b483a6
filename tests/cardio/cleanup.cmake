# Commit and rollback at the end of a run, and adapter card data through exit libraries and the
# resource manager, driven through the map engine and the real I/O table.
if(TARGET lvxlauncher AND TARGET quorcore)
  add_library(cleanupkeep SHARED ${CMAKE_CURRENT_LIST_DIR}/keep_adapter.cpp)
  lvx_add_gtest(cardio_cleanup_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_fixture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cleanup_fixture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/cleanup_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/adapter_data_test.cpp
    LIBS lvxlauncher quorcore)
  add_dependencies(cardio_cleanup_test cleanupkeep)
  if(TARGET lvxfile)
    add_dependencies(cardio_cleanup_test lvxfile)
  endif()
endif()
