# Tests of the XML parser module: its classes linked from the module's objects, the module loaded
# by name as the launcher loads it, and its dynamic symbol table.
if(TARGET lumoxmlparser AND TARGET quorcore)
  lvx_add_gtest(xmlmodule_type_tree_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/type_tree_test.cpp $<TARGET_OBJECTS:lumoxmlparser_objects>
    LIBS quorcore XercesC::XercesC ICU::uc ICU::i18n lumopi)
endif()

if(TARGET lumoxmlparser AND TARGET quorcore)
  lvx_add_gtest(xmlmodule_module_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/module_test.cpp
    LIBS quorcore XercesC::XercesC)
  add_dependencies(xmlmodule_module_test lumoxmlparser)
  # The module's dynamic symbols are exactly its procedures.
  add_test(NAME XmlModule.ExportsExactlyItsProcedures
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:lumoxmlparser>
            ${CMAKE_CURRENT_LIST_DIR}/fixtures/exports.txt)
endif()
