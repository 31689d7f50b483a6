// Reading a map through the caller's I/O table and describing it as card and options records.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/engine/engine_internal.h"
#include "platform/engine/type_tree.h"
#include "platform/engine/xml_output.h"

namespace lvx::engine {

// Returns -1 when the table lacks the needed slot, so callers see it as an ordinary failed open.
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

// One reason per thread, so loads running side by side do not overwrite each other's text. The
// reference from LastLoadError changes with the thread's next LoadModel.
thread_local std::string tLoadError;

const std::string& LastLoadError() { return tLoadError; }

namespace {

// Reads a whole file through the table (kind 1: read-only, no card slot, no lock). 0, or 3 (open),
// 4 (read).
uint16_t ReadWhole(IoCallbackTable* table, const char* path, std::string& text, EngineLog& log, int* openError = nullptr) {
  // Cleared so that an old errno is not reported as the reason for this failure; LoadModel adds
  // the system's text only when the value is nonzero.
  errno = 0;
  int32_t h = LockedOpen(table, false, path, 1, 0, log);
  // Only -1 means failure; other values are passed on to the read and close slots as the handle.
  if (h == -1) {
    if (openError) *openError = errno;
    return GALV_RC_OPEN_MAP;
  }
  char buf[8192];
  uint16_t rc = 0;
  for (;;) {
    // Short reads are fine: the loop appends whatever arrives and stops only at 0, a negative
    // count or a broken one.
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
    // Tested after appending, so the text can pass 64 MiB by at most one 8192-byte buffer before
    // the read is refused.
    if (text.size() > (64u << 20)) {  // no map is this large; refuse rather than exhaust memory
      rc = GALV_RC_READ_MAP;
      break;
    }
  }
  // The loop leaves by break even on errors, so an opened file gets closed here. The close slot is
  // optional, unlike open and read, which LoadModel insists on.
  if (table->galvClose) table->galvClose(table->pIoState, h, 0);
  return rc;
}

// Compiles the map's type tree and its card table; false with a reason.
bool LoadTypeTree(IoCallbackTable* table, MapModel& m, std::string& err, EngineLog& log) {
  // The parsed tree is only needed while loading: it resolves type names to indexes and feeds the
  // compiled tree, which is what the model keeps.
  TypeTree tree;
  if (m.typeSource == "types") {
    std::string text;
    if (ReadWhole(table, m.typeFile.c_str(), text, log) != 0) {
      err = "type text " + m.typeFile + " cannot be read";
      return false;
    }
    if (!ParseTypeText(text, tree, err)) return false;
  } else if (!BuildSchemaTree(m.typeFile, m.schemaRoot, tree, err, m.schemaDocument)) {
    return false;
  }
  auto compiled = std::make_shared<CompiledTypeTree>();
  if (!compiled->Build(tree, err)) return false;
  // Slots run through inputs, then outputs. With 2 inputs and 1 output, i = 2 picks outputs[0] and
  // gives it card number 3.
  const size_t cards = m.inputs.size() + m.outputs.size();
  m.cardTable.assign(cards, EngineCardRecord{});
  for (size_t i = 0; i < cards; ++i) {
    const bool input = i < m.inputs.size();
    const CardDef& c = input ? m.inputs[i] : m.outputs[i - m.inputs.size()];
    EngineCardRecord& r = m.cardTable[i];
    r.cardNumber = static_cast<uint16_t>(i + 1);
    r.cardFlags = input ? LVX_CARD_RECORD_INPUT : 0;
    // The tree's root applies unless the card names a type of its own.
    r.rootType = tree.root;
    if (!c.rootType.empty()) {
      int idx = tree.Find(c.rootType);
      if (idx < 0) {
        // Reports the number within the card's direction, as the map counts it, not the slot: the
        // card in slot 3 above is "output 1".
        err = std::string(input ? "input " : "output ") + std::to_string(c.number) + ": no type " + c.rootType;
        return false;
      }
      r.rootType = static_cast<uint16_t>(idx);
    }
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < cards; ++i) {
    const bool input = i < m.inputs.size();
    const CardDef& c = input ? m.inputs[i] : m.outputs[i - m.inputs.size()];
    // A card without a label is named by direction and number, such as "Input1" or "Output2". The
    // names must stay in slot order for SetCards.
    names.push_back(!c.label.empty() ? c.label : std::string(input ? "Input" : "Output") + std::to_string(c.number));
  }
  // The objects of XML output steps name types of the tree.
  for (const Step& s : m.steps) {
    if (s.kind != StepKind::XmlOut) continue;
    // Parsed only as a check, and the result is dropped: an unknown type name thus rejects the map
    // at load instead of surfacing during a run.
    std::vector<XmlOutputObject> objects;
    std::string why;
    if (!ParseXmlOutputObjects(s.text, [&](const std::string& n) { return tree.Find(n); }, objects, why)) {
      err = "line " + std::to_string(s.line) + ": xmlout: " + why;
      return false;
    }
  }
  // Input cards a parser validates (a parser exit of row 1 on them).
  for (const Step& s : m.steps)
    if (s.kind == StepKind::Exit && s.exitCode == 8 && s.row == 1 && s.in) m.cardTable[s.in - 1].xmlParsed = 1;
  compiled->SetCards(names);
  if (m.parserLog) compiled->SetLogFlags(LVX_MAP_LOG_PARSE);
  // Set last, after all checks have passed, and as a pointer to const because concurrent runs
  // share the tree.
  m.tree = std::move(compiled);
  return true;
}

}  // namespace

// Works in stages: read the text, parse it, check that XML steps have a type source, then build
// the type tree. Each failure leaves its reason in tLoadError, which is cleared first so that a
// success reads as empty.
uint16_t LoadModel(const char* mapPath, IoCallbackTable* table, MapModel& model, EngineLog& log) {
  tLoadError.clear();
  if (!mapPath || !*mapPath || !table || !table->galvOpen || !table->galvRead) {
    tLoadError = "no map path or no I/O table";
    return GALV_RC_OPEN_MAP;
  }
  // The absolute form goes into the model and the error text; the open callback still gets the
  // path exactly as the caller gave it.
  std::string abs = AbsoluteMapPath(mapPath);
  std::string text;
  int openError = 0;
  uint16_t rc = ReadWhole(table, mapPath, text, log, &openError);
  log.Line("map read path=%s bytes=%zu rc=%u", LogText(mapPath).c_str(), text.size(), rc);
  if (rc) {
    // The path and the system's reason tell the user which file and what to mend.
    tLoadError = std::string(rc == GALV_RC_OPEN_MAP ? "the map cannot be opened: " : "the map cannot be read: ") + abs;
    if (rc == GALV_RC_OPEN_MAP && openError != 0) tLoadError += std::string(": ") + strerror(openError);
    return rc;
  }
  std::string err;
  if (!ParseMap(text, abs, model, err)) {
    log.Line("map rejected path=%s: %s", LogText(mapPath).c_str(), err.c_str());
    tLoadError = err;
    return GALV_RC_BAD_MAP;
  }
  // This has to be checked separately, because LoadTypeTree is not called at all when the map
  // names no type source.
  for (const Step& s : model.steps)
    if ((s.kind == StepKind::XmlOut || s.kind == StepKind::XmlCopy) && model.typeSource.empty()) {
      err = "line " + std::to_string(s.line) + (s.kind == StepKind::XmlOut ? ": xmlout" : ": xmlcopy") +
            " needs the map's type tree (types or schema)";
      log.Line("map rejected path=%s: %s", LogText(mapPath).c_str(), err.c_str());
      fprintf(stderr, "map %s: %s\n", mapPath, err.c_str());
      tLoadError = err;
      return GALV_RC_BAD_MAP;
    }
  if (!model.typeSource.empty() && !LoadTypeTree(table, model, err, log)) {
    log.Line("map rejected path=%s: %s", LogText(mapPath).c_str(), err.c_str());
    fprintf(stderr, "map %s: %s\n", mapPath, err.c_str());
    tLoadError = err;
    return GALV_RC_BAD_MAP;
  }
  return 0;
}

namespace {

// size must be at least 1, since size - 1 would wrap at 0. A 5-character text in a 4-byte field
// keeps 3 characters and the terminator.
void CopyText(char* dst, size_t size, const std::string& s) {
  size_t n = s.size() < size - 1 ? s.size() : size - 1;  // lengths were checked by the parser
  memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

void FillCard(const CardDef& c, uint16_t cardNo, CARDINFO& r) {
  // Fields that have no counterpart in CardDef, and the bytes behind each text, stay zero.
  memset(&r, 0, sizeof r);
  // The position among all cards, not c.number, which starts again at 1 for the outputs.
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

// cards must have room for all inputs and outputs. Numbering continues across the two lists: after
// 2 inputs the first output becomes card 3 and lands in cards[2].
void BuildCardInfo(const MapModel& m, CARDINFO* cards) {
  uint16_t no = 1;
  for (const CardDef& c : m.inputs) FillCard(c, no, cards[no - 1]), ++no;
  for (const CardDef& c : m.outputs) FillCard(c, no, cards[no - 1]), ++no;
}

// Applies the options in list order onto a zeroed record, so options that were not set read as 0
// or empty, and a later value for the same offset replaces an earlier one.
void BuildExeOpts(const MapModel& m, EXEOPTS* eo) {
  memset(eo, 0, sizeof *eo);
  for (const OptionValue& o : m.options) {
    unsigned char* p = reinterpret_cast<unsigned char*>(eo) + o.offset;
    if (o.isText) {
      // Clears the whole field again, so that a shorter text written over a longer one leaves no
      // tail behind; the zeros also terminate it.
      memset(p, 0, o.width);
      memcpy(p, o.text.data(), o.text.size());  // shorter than the field (parser)
    } else if (o.width == 2) {
      // Two-byte fields take the low 16 bits of the number; a numeric option of another width is
      // stored as four bytes.
      lvxExeSetU16(eo, o.offset, static_cast<uint16_t>(o.number));
    } else {
      lvxExeSetU32(eo, o.offset, o.number);
    }
  }
}

}  // namespace lvx::engine
