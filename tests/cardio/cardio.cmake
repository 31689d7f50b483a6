# Card layer: the I/O callback table, the card file layer and end of card/burst, driven directly and
# through the map engine; run records of launcher runs.
if(TARGET lvxlauncher AND TARGET quorcore)
  lvx_add_gtest(cardio_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_fixture.cpp
            ${CMAKE_CURRENT_LIST_DIR}/io_table_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/card_overrides_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/engine_run_test.cpp
    LIBS lvxlauncher quorcore)
  add_executable(cardio_lock_writer ${CMAKE_CURRENT_LIST_DIR}/lock_writer.cpp ${CMAKE_CURRENT_LIST_DIR}/run_fixture.cpp)
  target_link_libraries(cardio_lock_writer PRIVATE lvxlauncher quorcore)
  add_dependencies(cardio_test cardio_lock_writer)
endif()
