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
    LIBS quorcore XercesC::XercesC)
  add_dependencies(xmlmodule_xml_output_test lumoxmlparser)
endif()
