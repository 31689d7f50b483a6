// Reading a map through the caller's I/O table and describing it as card and options records.
#include <cstring>
#include <new>

#include "platform/engine/engine_internal.h"

namespace lvx::engine {

int32_t LockedOpen(IoCallbackTable* t, bool create, const char* name, uint16_t kind, uint16_t flags,
                   EngineLog& log) {
  void* st = t->pIoState;
  // A failed enter means no lock is held: open unlocked and skip the leave.
  bool locked = t->galvECS && t->galvECS(st) == 0;
  int32_t h = -1;
  if (create) {
    if (t->galvCreat) h = t->galvCreat(st, name, kind, flags);
  } else {
    if (t->galvOpen) h = t->galvOpen(st, name, kind, flags);
  }
  if (locked && t->galvLCS) t->galvLCS(st);
  if (log.on())
    log.Line("%s name=%s kind=%u flags=%u locked=%d -> %d", create ? "galvCreat" : "galvOpen", LogText(name).c_str(),
             kind, flags, locked ? 1 : 0, h);
  return h;
}

thread_local std::string tLoadError;

const std::string& LastLoadError() { return tLoadError; }

uint16_t LoadModel(const char* mapPath, IoCallbackTable* table, MapModel& model, EngineLog& log) {
  tLoadError.clear();
  if (!mapPath || !*mapPath || !table || !table->galvOpen || !table->galvRead) {
    tLoadError = "no map path or no I/O table";
    return GALV_RC_OPEN_MAP;
  }
  std::string abs = AbsoluteMapPath(mapPath);
  // Kind 1: read-only, no card slot, no cross-process lock.
  int32_t h = LockedOpen(table, false, mapPath, 1, 0, log);
  if (h == -1) {
    tLoadError = "the map cannot be opened";
    return GALV_RC_OPEN_MAP;
  }
  std::string text;
  char buf[8192];
  uint16_t rc = 0;
  for (;;) {
    int32_t n = table->galvRead(table->pIoState, h, buf, sizeof buf);
    if (n < 0) {
      rc = GALV_RC_READ_MAP;
      break;
    }
    if (n == 0) break;
    if (static_cast<uint32_t>(n) > sizeof buf) {  // a reader claiming more than asked is broken
      rc = GALV_RC_READ_MAP;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (64u << 20)) {  // no map is this large; refuse rather than exhaust memory
      rc = GALV_RC_READ_MAP;
      break;
    }
  }
  if (table->galvClose) table->galvClose(table->pIoState, h, 0);
  log.Line("map read path=%s bytes=%zu rc=%u", LogText(mapPath).c_str(), text.size(), rc);
  if (rc) {
    tLoadError = "the map cannot be read";
    return rc;
  }
  std::string err;
  if (!ParseMap(text, abs, model, err)) {
    log.Line("map rejected path=%s: %s", LogText(mapPath).c_str(), err.c_str());
    tLoadError = err;
    return GALV_RC_BAD_MAP;
  }
  return 0;
}

namespace {

void CopyText(char* dst, size_t size, const std::string& s) {
  size_t n = s.size() < size - 1 ? s.size() : size - 1;  // lengths were checked by the parser
  memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

void FillCard(const CardDef& c, uint16_t cardNo, CARDINFO& r) {
  memset(&r, 0, sizeof r);
  r.wCardNo = cardNo;
  r.wCardType = c.kind;
  r.bCardFlags = c.flags;
  CopyText(r.szCardLabel, sizeof r.szCardLabel, c.label);
  CopyText(r.szCardText, sizeof r.szCardText, c.text);
  r.dwIntegral = c.integral;
  r.dwBackupOn = c.backupOn;
  r.dwBackupAlways = c.backupAlways;
  r.dwBackupInMapDir = c.backupInMapDir;
  r.dwBackupAppend = c.backupAppend;
  r.dwRollback = c.rollback;
  r.dwRetryOn = c.retryOn;
  r.dwIgnoreWarnings = c.ignoreWarnings;
  r.wOnSuccess = c.onSuccess;
  r.wScope = c.scope;
  r.wRetryAttempts = c.retryAttempts;
  r.wRetryInterval = c.retryInterval;
  r.dwInputSetting = c.inputSetting;
  r.dwBackupDefaultName = c.backupDefaultName;
  r.wBackupType = c.backupType;
  r.bValidation = c.validation;
  CopyText(r.szBackupPath, sizeof r.szBackupPath, c.backupPath);
  CopyText(r.szSchemaLocation, sizeof r.szSchemaLocation, c.schema);
}

}  // namespace

void BuildCardInfo(const MapModel& m, CARDINFO* cards) {
  uint16_t no = 1;
  for (const CardDef& c : m.inputs) FillCard(c, no, cards[no - 1]), ++no;
  for (const CardDef& c : m.outputs) FillCard(c, no, cards[no - 1]), ++no;
}

void BuildExeOpts(const MapModel& m, EXEOPTS* eo) {
  memset(eo, 0, sizeof *eo);
  for (const OptionValue& o : m.options) {
    unsigned char* p = reinterpret_cast<unsigned char*>(eo) + o.offset;
    if (o.isText) {
      memset(p, 0, o.width);
      memcpy(p, o.text.data(), o.text.size());  // shorter than the field (parser)
    } else if (o.width == 2) {
      lvxExeSetU16(eo, o.offset, static_cast<uint16_t>(o.number));
    } else {
      lvxExeSetU32(eo, o.offset, o.number);
    }
  }
}

}  // namespace lvx::engine
