// Leak reports the sanitizer tree should not raise for Xerces-C itself: 3.2 leaks the entity
// declaration it makes for a DOCTYPE's external subset when that subset comes from an entity
// resolver (a plain SAXParser with any resolver shows it too), and a plain SAX2 reader that reads
// a DOCTYPE's external subset by itself leaks it as well. The full unwinder lets the report name
// that frame, so only this leak is passed over. Included once per test program.
#pragma once

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return "leak:xercesc_3_2::IGXMLScanner::scanDocTypeDecl\n";
}
