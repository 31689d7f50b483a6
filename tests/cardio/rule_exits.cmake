# Rule exits: the exit-library table, the exit procedure, external programs, GET/PUT and database
# exits, with test exit libraries and an external program from tests/support/exits.
if(TARGET lvxlauncher AND TARGET quorcore AND TARGET galvrmgr AND TARGET gresname AND TARGET galvadpt)
  set(lvx_exits_support ${CMAKE_SOURCE_DIR}/tests/support/exits)
  add_library(lvx_test_exits SHARED ${lvx_exits_support}/test_exits.cpp)
  target_include_directories(lvx_test_exits PRIVATE ${CMAKE_SOURCE_DIR}/include)
  # Loaded by its bare name through LVX_LIB_DIR, so it lives in a directory of its own.
  add_library(lvx_test_parser SHARED ${lvx_exits_support}/test_parser.cpp)
  target_include_directories(lvx_test_parser PRIVATE ${CMAKE_SOURCE_DIR}/include)
  set_target_properties(lvx_test_parser PROPERTIES OUTPUT_NAME quillx
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/exits-parser)
  add_executable(lvx_exit_program ${lvx_exits_support}/exit_program.cpp)
  lvx_add_gtest(cardio_rule_exits_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_exits_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/run_fixture.cpp
    LIBS lvxlauncher quorcore galvrmgr gresname galvadpt lumopi)
  add_dependencies(cardio_rule_exits_test lvx_test_exits lvx_test_parser lvx_exit_program)
endif()
