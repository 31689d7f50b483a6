# Whole-process runs of a watch with an XML input card validated by the XML parser module.
if(TARGET launcher AND TARGET lumoxmlparser)
  lvx_add_gtest(e2e_xml_card_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_card_e2e_test.cpp
                LIBS lvx_launcher_home)
  add_dependencies(e2e_xml_card_tests launcher gslc lumores_bundle quorcore lvxfile q9file lumoxmlparser)
endif()
