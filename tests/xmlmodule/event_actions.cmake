# Event actions and predicates, linked from the module's objects.
if(TARGET lumoxmlparser AND TARGET quorcore)
  lvx_add_gtest(xmlmodule_event_actions_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/event_actions_test.cpp $<TARGET_OBJECTS:lumoxmlparser_objects>
    LIBS quorcore XercesC::XercesC ICU::uc ICU::i18n lumopi)
endif()
