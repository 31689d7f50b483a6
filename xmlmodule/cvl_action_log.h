// The run-log entries of event actions. The run log lives above the module's model, so it
// registers its writers here at load; until it does (or with a null logger) nothing is logged.
#pragma once

class CvlType;
class CvlXMLLogger;

struct CvlActionLog {
  void (*evaluatePredicates)(CvlXMLLogger*, CvlType*);
  void (*beginObject)(CvlXMLLogger*, CvlType*);
  void (*endObject)(CvlXMLLogger*, CvlType*);
  void (*setActualContent)(CvlXMLLogger*, CvlType*);
};

namespace cvl {
// Installs the writers (a null pointer removes them). Call before any action executes.
void SetActionLog(const CvlActionLog* log);
const CvlActionLog* ActionLog();
}  // namespace cvl
