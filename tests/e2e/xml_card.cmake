# Whole-process runs of a watch with an XML input card validated by the XML parser module.
if(TARGET launcher AND TARGET lumoxmlparser)
  if(NOT TARGET lvx_launcher_home)
    add_library(lvx_launcher_home STATIC ${CMAKE_SOURCE_DIR}/tests/support/home/launcher_home.cpp)
    target_compile_definitions(lvx_launcher_home PUBLIC LVX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    target_include_directories(lvx_launcher_home PUBLIC ${CMAKE_SOURCE_DIR}/tests/support/home)
  endif()
  lvx_add_gtest(e2e_xml_card_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_card_e2e_test.cpp
                LIBS lvx_launcher_home)
  add_dependencies(e2e_xml_card_tests launcher gslc lumores_bundle quorcore lvxfile q9file lumoxmlparser)
endif()
