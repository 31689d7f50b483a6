# Event actions and predicates, linked from the module's objects.
if(TARGET lumoxmlparser AND TARGET quorcore)
  lvx_add_gtest(xmlmodule_event_actions_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_actions_test.cpp $<TARGET_OBJECTS:lumoxmlparser_objects>
    LIBS quorcore XercesC::XercesC ICU::uc ICU::i18n lumopi)
endif()

# XML output cards: the engine's output road into the module loaded by name.
if(TARGET lumoxmlparser AND TARGET quorcore)
  lvx_add_gtest(xmlmodule_xml_output_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_output_test.cpp
    LIBS quorcore lumopi XercesC::XercesC)
  add_dependencies(xmlmodule_xml_output_test lumoxmlparser)
endif()

if(TARGET launcher AND TARGET lumoxmlparser)
  lvx_add_gtest(xmlmodule_xml_output_launcher_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_output_launcher_test.cpp
                LIBS lvx_launcher_home)
  add_dependencies(xmlmodule_xml_output_launcher_test launcher gslc lumores_bundle quorcore lumoxmlparser)
endif()

if(TARGET quorcore)
  if(NOT TARGET lvx_engine_testio)
    add_library(lvx_engine_testio STATIC ${CMAKE_SOURCE_DIR}/tests/support/engine/test_io_table.cpp)
    target_link_libraries(lvx_engine_testio PUBLIC Threads::Threads)
  endif()
  lvx_add_gtest(xmlmodule_engine_xml_output_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_xml_output_test.cpp
    LIBS quorcore lvx_engine_testio)
endif()

# Data services written in C, against the module loaded by name.
if(TARGET lumoxmlparser AND TARGET quorcore)
  if(NOT TARGET lvx_engine_testio)
    add_library(lvx_engine_testio STATIC ${CMAKE_SOURCE_DIR}/tests/support/engine/test_io_table.cpp)
    target_link_libraries(lvx_engine_testio PUBLIC Threads::Threads)
  endif()
  lvx_add_gtest(xmlmodule_data_service_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/data_service_input_test.cpp ${CMAKE_CURRENT_LIST_DIR}/data_service_output_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/engine_traversal_test.cpp ${CMAKE_CURRENT_LIST_DIR}/xds_test_service.c
    LIBS quorcore lvx_engine_testio lumopi XercesC::XercesC)
  add_dependencies(xmlmodule_data_service_test lumoxmlparser)
  if(LVX_SANITIZE)
    target_compile_options(xmlmodule_data_service_test PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize=vptr>)
  endif()
endif()
