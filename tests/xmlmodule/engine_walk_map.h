// The map whose output card both the C and the Java output-service tests walk: a type tree with
// two namespaces, an attribute and a sequence, written by one xmlout statement and handed to the
// parser exit's row 15.
#pragma once

namespace lvx::testing {

inline constexpr const char kWalkTypeTree[] =
    "type document Doc members=A\n"
    "type element A xml=a ns=urn:x flags=formqualified members=Id,S\n"
    "type attribute Id xml=id\n"
    "type sequence S members=B,C\n"
    "type element B xml=b ns=urn:x flags=formqualified\n"
    "type element C xml=c ns=urn:y flags=formqualified\n"
    "root Doc\n";

// Reads t.types and in.txt of the test's folder.
inline constexpr const char kWalkMap[] =
    "types t.types\ninput 1 file in.txt\noutput 1 file out.xml namespaces=\"urn:x p urn:y\"\n"
    "xmlout 1 \"A{ Id=7 S{ B=1%3C2 B=x C=y } }\"\nexit PARSER \"\" out=1 row=15\n";

}  // namespace lvx::testing
