# The XML card handler's begin- and end-object offsets by XML kind, linked from the module's objects.
if(TARGET lumoxmlparser AND TARGET quorcore)
  lvx_add_gtest(xmlmodule_xsd_handler_offsets_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/xsd_handler_offsets_test.cpp $<TARGET_OBJECTS:lumoxmlparser_objects>
    LIBS quorcore XercesC::XercesC ICU::uc ICU::i18n lumopi)
endif()
