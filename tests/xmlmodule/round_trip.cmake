# XML cards read and written back through the engine stand-in and the module loaded by name.
if(TARGET lumoxmlparser AND TARGET quorcore)
  if(NOT TARGET lvx_engine_testio)
    add_library(lvx_engine_testio STATIC ${CMAKE_SOURCE_DIR}/tests/support/engine/test_io_table.cpp)
    target_link_libraries(lvx_engine_testio PUBLIC Threads::Threads)
  endif()
  lvx_add_gtest(xmlmodule_round_trip_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/round_trip_test.cpp
    LIBS quorcore lvx_engine_testio lumopi XercesC::XercesC)
  add_dependencies(xmlmodule_round_trip_test lumoxmlparser)
endif()
