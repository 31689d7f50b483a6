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
    LIBS quorcore lumopi XercesC::XercesC)
  add_dependencies(xmlmodule_module_test lumoxmlparser)
  # The test reads the module's objects from outside; their type information stays inside the
  # module (hidden), so the sanitizer's dynamic-type check cannot run on them.
  if(LVX_SANITIZE)
    target_compile_options(xmlmodule_module_test PRIVATE -fno-sanitize=vptr)
  endif()
  # The module's dynamic symbols are exactly its procedures.
  set(lvx_export_lists ${CMAKE_CURRENT_LIST_DIR}/fixtures/exports.txt)
  if(LVX_JAVA_BRIDGE)
    list(APPEND lvx_export_lists ${CMAKE_CURRENT_LIST_DIR}/fixtures/exports-java.txt)
  endif()
  add_test(NAME XmlModule.ExportsExactlyItsProcedures
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_exports.sh $<TARGET_FILE:lumoxmlparser> ${lvx_export_lists})
endif()

if(TARGET lumoxmlparser AND TARGET quorcore AND TARGET lvxlauncher)
  lvx_add_gtest(xmlmodule_launcher_binding_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_binding_test.cpp
    LIBS lvxlauncher quorcore lumopi XercesC::XercesC)
  add_dependencies(xmlmodule_launcher_binding_test lumoxmlparser)
  if(LVX_SANITIZE)
    target_compile_options(xmlmodule_launcher_binding_test PRIVATE -fno-sanitize=vptr)
  endif()
endif()

if(TARGET quorcore)
  if(NOT TARGET lvx_engine_testio)
    add_library(lvx_engine_testio STATIC ${CMAKE_SOURCE_DIR}/tests/support/engine/test_io_table.cpp)
    target_link_libraries(lvx_engine_testio PUBLIC Threads::Threads)
  endif()
  lvx_add_gtest(xmlmodule_engine_xml_cards_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_xml_cards_test.cpp
    LIBS quorcore lvx_engine_testio)
endif()

# The registry and the module lock under helgrind: a short run of the threaded cases.
find_program(LVX_VALGRIND valgrind)
if(TARGET xmlmodule_module_test AND LVX_VALGRIND AND NOT LVX_SANITIZE)
  add_test(NAME XmlModule.ThreadedCallsAreCleanUnderHelgrind
    COMMAND ${LVX_VALGRIND} --tool=helgrind --error-exitcode=3
            --suppressions=${CMAKE_CURRENT_LIST_DIR}/fixtures/helgrind.supp
            $<TARGET_FILE:xmlmodule_module_test> --gtest_filter=*EightThreads*:*OwnThreadDoNotBlock*)
  set_tests_properties(XmlModule.ThreadedCallsAreCleanUnderHelgrind PROPERTIES
    ENVIRONMENT LVX_XML_STRESS_CALLS=200 TIMEOUT 600)
endif()

if(TARGET launcher AND TARGET lumoxmlparser)
  lvx_add_gtest(xmlmodule_launcher_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_e2e_test.cpp
                LIBS lvx_launcher_home)
  add_dependencies(xmlmodule_launcher_e2e_test launcher gslc lumores_bundle quorcore lumoxmlparser)
endif()
