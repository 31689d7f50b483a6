/*
 * Keeps one process-wide atomic pointer to the writers' table, which must outlive its use.
 */
#include "xmlmodule/cvl_action_log.h"

#include <atomic>

namespace {
std::atomic<const CvlActionLog*> gLog{nullptr};
}

namespace cvl {
void SetActionLog(const CvlActionLog* log) { gLog.store(log); }
const CvlActionLog* ActionLog() { return gLog.load(); }
}  // namespace cvl
