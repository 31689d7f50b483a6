# The parser run log of a map that asks for it, through the engine stand-in and the module loaded by name.
if(TARGET lumoxmlparser AND TARGET quorcore)
  if(NOT TARGET lvx_engine_testio)
    add_library(lvx_engine_testio STATIC ${CMAKE_SOURCE_DIR}/tests/support/engine/test_io_table.cpp)
    target_link_libraries(lvx_engine_testio PUBLIC Threads::Threads)
  endif()
  lvx_add_gtest(xmlmodule_parser_run_log_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/parser_run_log_test.cpp
    LIBS quorcore lvx_engine_testio lumopi XercesC::XercesC)
  add_dependencies(xmlmodule_parser_run_log_test lumoxmlparser)
endif()
