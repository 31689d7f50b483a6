// One run of a loaded map, driving the caller's I/O callback table: cards opened inputs first,
// one work file per card paging its burst data (a card whose work area the card layer marks as
// unseen goes without one while it can), bursts ended card by card, exits and status calls, all
// state in this call (several runs of one map may go on at once).
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/engine/engine_internal.h"
#include "platform/engine/parser_info.h"
#include "platform/engine/xml_instance.h"
#include "platform/engine/type_tree.h"
#include "platform/engine/xml_output.h"

namespace lvx::engine {
namespace {

constexpr uint32_t kChunk = 64 * 1024;

bool IsWarning(uint16_t code) {
  switch (code) {
    case 14: case 18: case 21: case 26: case 27: case 28: case 29: case 34:
      return true;
    default:
      return false;
  }
}

// Card kinds whose input data the layer fetches from an adapter at the first read of a burst.
bool IsAdapterKind(uint16_t kind) { return kind == 5 || kind == 6 || kind == 32 || kind >= 100; }

// Work-file code of the 0-based index k in its direction: 01..99, 00, then digit + letter.
std::string WorkCode(size_t k) {
  char b[3] = {0, 0, 0};
  if (k < 99) {
    b[0] = static_cast<char>('0' + (k + 1) / 10);
    b[1] = static_cast<char>('0' + (k + 1) % 10);
  } else if (k == 99) {
    b[0] = b[1] = '0';
  } else {
    b[0] = static_cast<char>('0' + (k - 100) / 26);
    b[1] = static_cast<char>('A' + (k - 100) % 26);
  }
  return b;
}

// One chunk-sized buffer. Buffers stay with their thread between runs (a few of them), so a worker
// neither allocates them per run nor has the allocator give the pages back and fault them in again
// on the next run; a run nested on the same thread takes buffers of its own.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(ChunkBuffer&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ChunkBuffer& operator=(ChunkBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~ChunkBuffer() { Release(); }
  char* get() const { return p_; }
  // False when memory is short.
  bool Take() {
    if (p_) return true;
    Kept& k = kept();
    if (k.n) p_ = k.p[--k.n];
    else p_ = new (std::nothrow) char[kChunk];
    return p_ != nullptr;
  }

 private:
  struct Kept {
    char* p[4] = {};
    size_t n = 0;
    ~Kept() {
      while (n) delete[] p[--n];
    }
  };
  static Kept& kept() {
    thread_local Kept k;
    return k;
  }
  void Release() {
    if (!p_) return;
    Kept& k = kept();
    if (k.n < std::size(k.p)) k.p[k.n++] = p_;
    else delete[] p_;
    p_ = nullptr;
  }
  char* p_ = nullptr;
};

struct RunCard {
  const CARDINFO* info = nullptr;
  bool input = true;
  size_t index = 0;       // 0-based within its direction
  int32_t h = -1;
  int32_t work = -1;
  bool bursting = false;  // input read in bursts
  bool adapter = false;
  bool finished = false;  // input: no more data to come
  uint32_t bytes = 0;     // this burst (input: read; output: written to the card)
  uint32_t workBytes = 0; // bytes paged into the work file this burst
  bool workRewound = false;
  bool workMoved = false; // the work file's position left its start (a fresh one is at 0)
  uint64_t total = 0;
  // A card without a work file while it can. An input is read straight from its card: its first
  // chunk stays in `held`; more than a chunk is read again from the card (`reread`), or, when the
  // card cannot seek, paged into a work file made at that point. An output's burst data stays in
  // `held` while it fits; beyond that its work file is made and takes it.
  bool direct = false;
  bool reread = false;
  ChunkBuffer held;
};

class Run {
 public:
  Run(GalvMap* map, CARDINFO* cards, const char* workPrefix, int32_t audit, IoCallbackTable* table,
      const MapLoadOptions* options, EngineLog& log)
      : map_(map), m_(map->model), cards_(cards), prefix_(workPrefix ? workPrefix : ""), audit_(audit),
        t_(table), st_(table->pIoState), log_(log) {
    const MapLoadOptions& o = options ? *options : map->loadOptions;
    traceFlags_ = o.byTraceFlags;
    tracePath_ = (options && options->pszTracePath) ? options->pszTracePath : "";
    status_[8] = 16;
    parsed_.resize(m_.inputs.size());
    written_.resize(m_.outputs.size());
  }

  uint16_t Execute(std::string& detail);

 private:
  // Status procedure; false once it answered 0 (the run then stops at once).
  bool Status() {
    if (aborted_) return false;
    sinceStatus_ = 0;
    if (!map_->statusProc) return true;
    int r = map_->statusProc(st_, "", status_);
    if (log_.on())
      log_.Line("status in=%u out=%u phase=%u spacing=%u -> %d", status_[1], status_[3], status_[9], status_[8], r);
    if (r == 0) aborted_ = true;
    return !aborted_;
  }
  // One object (chunk) read or written; calls the status procedure every word-8 objects.
  bool Object(bool input) {
    if (input) ++status_[1], ++status_[4];
    else ++status_[3], ++status_[5];
    uint32_t spacing = status_[8] ? status_[8] : 1;
    if (++sinceStatus_ >= spacing) return Status();
    return true;
  }
  void Fail(uint16_t code) {
    if (!firstFailure_) firstFailure_ = code;
    Note(code);
  }
  void Note(uint16_t code) {  // a code for the burst status: first failure wins, else last warning
    if (!code) return;
    if (IsWarning(code)) {
      if (!burstFailure_) burstStatus_ = code;
      if (!firstFailure_) lastWarning_ = code;
    } else if (!burstFailure_) {
      burstFailure_ = true;
      burstStatus_ = code;
    }
  }
  // Slot calls, logged by the test hook.
  int32_t Read(int32_t h, void* buf, uint32_t n) {
    int32_t r = t_->galvRead(st_, h, buf, n);
    if (log_.on()) log_.Line("galvRead h=%d n=%u -> %d", h, n, r);
    return r;
  }
  int32_t Write(int32_t h, const void* buf, uint32_t n) {
    int32_t r = t_->galvWrite(st_, h, buf, n);
    if (log_.on()) log_.Line("galvWrite h=%d n=%u -> %d", h, n, r);
    return r;
  }
  int32_t Seek(int32_t h, int32_t off, uint16_t whence) {
    int32_t r = t_->galvSeek(st_, h, off, whence);
    if (log_.on()) log_.Line("galvSeek h=%d offset=%d whence=%u -> %d", h, off, whence, r);
    return r;
  }
  bool Tracing(uint8_t bit) const { return trace_ != -1 && (traceFlags_ & bit); }
  void Trace(const std::string& s, uint8_t bit) {
    if (!Tracing(bit)) return;
    Write(trace_, s.data(), static_cast<uint32_t>(s.size()));
  }

  bool OpenCards();
  bool OpenWorkFiles();
  void CloseAll();
  bool ReadInputs();
  bool RunSteps(std::string& detail, bool& returned);
  bool WriteWork(RunCard& c, const void* data, uint32_t n);
  bool RewindWork(RunCard& c);
  bool ReadWork(RunCard& c, std::string& data);
  bool DirectChunk(RunCard& c, const char* data, uint32_t n);
  template <class Each> bool EachInputChunk(RunCard& c, uint16_t failCode, Each each);
  char* Chunk();
  bool CopyStep(const Step& s);
  bool ExitStep(const Step& s, std::string& detail);
  bool SleepStep(uint32_t ms);
  bool FlushOutputs();
  void AuditText();
  bool EndCards(uint16_t outStatus);

  GalvMap* map_;
  const MapModel& m_;
  CARDINFO* cards_;
  std::string prefix_;
  int32_t audit_;
  IoCallbackTable* t_;
  void* st_;
  EngineLog& log_;
  uint8_t traceFlags_ = 0;
  std::string tracePath_;
  int32_t trace_ = -1;
  uint32_t status_[LVX_MAP_STATUS_WORDS] = {};
  uint32_t sinceStatus_ = 0;
  bool aborted_ = false;
  std::vector<RunCard> in_, out_;
  uint32_t burst_ = 0;
  uint16_t firstFailure_ = 0, lastWarning_ = 0;
  uint16_t burstStatus_ = 0;
  bool burstFailure_ = false;
  // Instance record handed to parsers (the same for every card of the run), made on the first
  // parser exit; the objects, contents and ends the parser reported, for the objects step.
  std::unique_ptr<XmlInstance> xml_;
  std::vector<std::string> objects_;
  bool ObjectsStep(const Step& s);
  bool XmlOutStep(const Step& s, std::string& detail);
  bool XmlCopyStep(const Step& s, std::string& detail);
  bool WriteXmlCard(uint16_t out, std::vector<XmlOutputObject> objects, std::string& detail);
  // Per input: what the parser reported on it in this run, with the bytes it read; per output:
  // the objects last written to it, which an output traversal of the card walks.
  struct Parsed {
    bool seen = false;
    std::vector<XmlParsedEvent> events;
    std::string data;
  };
  std::vector<Parsed> parsed_;
  std::vector<std::vector<XmlOutputObject>> written_;
  void EndXmlInstance();
  // The one bounded buffer card data streams through (uninitialised: every use fills what it reads).
  ChunkBuffer chunk_;
};

char* Run::Chunk() {
  if (!chunk_.Take()) Fail(GALV_RC_NO_MEMORY);
  return chunk_.get();
}

bool Run::RewindWork(RunCard& c) {
  if (!c.workMoved) return true;  // still at its start: no seek
  if (Seek(c.work, 0, 0) == -1) return false;
  c.workMoved = false;
  return true;
}

bool Run::OpenCards() {
  const size_t nIn = m_.inputs.size();
  for (size_t i = 0; i < nIn + m_.outputs.size(); ++i) {
    RunCard c;
    c.info = &cards_[i];
    c.input = i < nIn;
    c.index = c.input ? i : i - nIn;
    const uint16_t kind = c.info->wCardType;
    const char* text = c.info->szCardText;
    if (c.input) {
      c.bursting = c.info->dwIntegral == 0;
      c.adapter = IsAdapterKind(kind);
      c.direct = (c.info->bCardFlags & LVX_CARD_WORK_UNSEEN) && !(c.info->bCardFlags & LVX_CARD_REUSE_WORK) &&
                 kind == 0 && !c.bursting;
      c.h = LockedOpen(t_, false, text, kind, 0, log_);
      if (c.h == -1) {
        Fail(GALV_RC_OPEN_INPUT);
        return false;
      }
      in_.push_back(std::move(c));
    } else {
      c.direct = (c.info->bCardFlags & LVX_CARD_WORK_UNSEEN) != 0;
      if (c.info->bCardFlags & LVX_CARD_APPEND) {
        c.h = LockedOpen(t_, false, text, kind, 2, log_);
        if (c.h != -1) {
          int32_t p = Seek(c.h, 0, 2);
          if (p == -1) {
            out_.push_back(std::move(c));  // opened: closed with the others
            Fail(GALV_RC_OPEN_OUTPUT);
            return false;
          }
        }
      } else {
        c.h = LockedOpen(t_, true, text, kind, 0, log_);
      }
      if (c.h == -1) {
        Fail(GALV_RC_OPEN_OUTPUT);
        return false;
      }
      out_.push_back(std::move(c));
    }
  }
  return true;
}

bool Run::OpenWorkFiles() {
  for (auto* list : {&in_, &out_}) {
    for (RunCard& c : *list) {
      if (c.direct) continue;
      std::string name = prefix_ + (c.input ? "I" : "O") + WorkCode(c.index);
      c.work = LockedOpen(t_, true, name.c_str(), 2, 0, log_);
      if (c.work == -1) {
        Fail(GALV_RC_OPEN_WORK);
        return false;
      }
    }
  }
  return true;
}

void Run::CloseAll() {
  if (!t_->galvClose) return;
  for (auto* list : {&in_, &out_})
    for (RunCard& c : *list)
      if (c.h != -1) {
        int32_t r = t_->galvClose(st_, c.h, 0);
        log_.Line("galvClose h=%d keep=0 -> %d", c.h, r);
        c.h = -1;
      }
  for (auto* list : {&in_, &out_})
    for (RunCard& c : *list)
      if (c.work != -1) {
        int32_t r = t_->galvClose(st_, c.work, 0);
        log_.Line("galvClose h=%d keep=0 -> %d", c.work, r);
        c.work = -1;
      }
  if (trace_ != -1) {
    int32_t r = t_->galvClose(st_, trace_, 0);
    log_.Line("galvClose h=%d keep=0 -> %d", trace_, r);
    trace_ = -1;
  }
}

bool Run::WriteWork(RunCard& c, const void* data, uint32_t n) {
  if (!c.input && c.direct && c.work == -1) {
    if (n == 0) return true;
    if (c.workBytes + n <= kChunk) {
      if (!c.held.Take()) {
        Fail(GALV_RC_NO_MEMORY);
        return false;
      }
      memcpy(c.held.get() + c.workBytes, data, n);
      c.workBytes += n;
      return true;
    }
    std::string name = prefix_ + "O" + WorkCode(c.index);
    c.work = LockedOpen(t_, true, name.c_str(), 2, 0, log_);
    if (c.work == -1) {
      Fail(GALV_RC_OPEN_WORK);
      return false;
    }
    const uint32_t held = c.workBytes;
    c.workBytes = 0;
    if (held && !WriteWork(c, c.held.get(), held)) return false;
  }
  if (!c.workRewound) {
    if (!RewindWork(c)) {
      Fail(GALV_RC_OPEN_WORK);
      return false;
    }
    c.workRewound = true;
  }
  if (n == 0) return true;
  c.workMoved = true;
  int32_t w = Write(c.work, data, n);
  if (w < 0 || static_cast<uint32_t>(w) < n) {
    Fail(GALV_RC_WRITE);
    return false;
  }
  c.workBytes += n;
  return true;
}

// Hands this burst's bytes of an input to each(data, n), chunk by chunk, from where they are: the
// chunk held in memory, the card itself, or the work file. `data` may be changed by each.
template <class Each>
bool Run::EachInputChunk(RunCard& c, uint16_t failCode, Each each) {
  if (c.workBytes == 0) return true;
  char* buf = Chunk();
  if (!buf) return false;
  if (c.direct && c.work == -1 && !c.reread) {
    memcpy(buf, c.held.get(), c.workBytes);  // the held chunk stays as read for the next step
    return each(buf, c.workBytes);
  }
  const int32_t h = c.work != -1 ? c.work : c.h;
  if (Seek(h, 0, 0) == -1) {
    Fail(failCode);
    return false;
  }
  if (h == c.work) c.workMoved = true;
  uint32_t got = 0;
  while (got < c.workBytes) {
    int32_t r = Read(h, buf, std::min(kChunk, c.workBytes - got));
    if (r <= 0) {
      Fail(failCode);
      return false;
    }
    got += static_cast<uint32_t>(r);
    if (!each(buf, static_cast<uint32_t>(r))) return false;
  }
  return true;
}

// Reads back this burst's bytes of an input.
bool Run::ReadWork(RunCard& c, std::string& data) {
  data.clear();
  try {
    data.reserve(c.workBytes);
  } catch (const std::bad_alloc&) {
    Fail(GALV_RC_NO_MEMORY);
    return false;
  }
  return EachInputChunk(c, GALV_RC_READ_INPUT, [&](const char* p, uint32_t n) {
    data.append(p, n);
    return true;
  });
}

// One chunk read from an input that goes without a work file. The first is held; with a second
// the card is read again later when it can seek, else a work file takes the burst from here.
bool Run::DirectChunk(RunCard& c, const char* data, uint32_t n) {
  if (data == c.held.get()) {
    c.workBytes += n;
    return true;
  }
  if (!c.reread && c.work == -1) {
    if (Seek(c.h, 0, 1) != -1) {
      c.reread = true;
    } else {
      std::string name = prefix_ + "I" + WorkCode(c.index);
      c.work = LockedOpen(t_, true, name.c_str(), 2, 0, log_);
      if (c.work == -1) {
        Fail(GALV_RC_OPEN_WORK);
        return false;
      }
      const uint32_t first = c.workBytes;
      c.workBytes = 0;
      if (!WriteWork(c, c.held.get(), first)) return false;
    }
  }
  if (c.reread) {
    c.workBytes += n;
    return true;
  }
  return WriteWork(c, data, n);
}

bool Run::ReadInputs() {
  char* buf = Chunk();
  if (!buf) return false;
  status_[9] = 1;
  size_t i = 0;
  bool ok = true;
  for (; i < in_.size() && ok; ++i) {
    RunCard& c = in_[i];
    c.bytes = 0;
    c.workBytes = 0;
    c.workRewound = false;
    bool sawEnd = false;
    if (!c.finished) {
      // A bursting non-adapter input stops at the burst size; everything else reads to 0.
      const bool limited = c.bursting && !c.adapter && m_.burstBytes;
      for (;;) {
        uint32_t want = kChunk;
        if (limited) {
          if (c.bytes >= m_.burstBytes) break;
          want = std::min(want, m_.burstBytes - c.bytes);
        }
        char* into = buf;
        if (c.direct && c.bytes == 0) {
          if (!c.held.Take()) {
            Fail(GALV_RC_NO_MEMORY);
            ok = false;
            break;
          }
          into = c.held.get();
        }
        int32_t r = Read(c.h, into, want);
        if (r < 0 || static_cast<uint32_t>(r) > want) {
          Fail(GALV_RC_READ_INPUT);
          ok = false;
          break;
        }
        if (r == 0) {
          sawEnd = true;
          break;
        }
        c.bytes += static_cast<uint32_t>(r);
        if (!Object(true)) return false;
        if (c.direct ? !DirectChunk(c, into, static_cast<uint32_t>(r)) : !WriteWork(c, buf, static_cast<uint32_t>(r))) {
          ok = false;
          break;
        }
      }
    }
    const uint16_t st = ok ? 0 : burstStatus_;
    int32_t e = t_->galvEndCard(st_, c.h, c.bytes, c.bursting ? 1 : 0, st);
    log_.Line("galvEndCard h=%d bytes=%u burst=%d status=%u -> %d", c.h, c.bytes, c.bursting ? 1 : 0, st, e);
    if (e == -1 && ok) {
      Fail(GALV_RC_READ_INPUT);
      ok = false;
    }
    c.total += c.bytes;
    if (!c.bursting || e == 1 || (c.adapter ? c.bytes == 0 : sawEnd)) c.finished = true;
    if (Tracing(LVX_TRACE_INPUT))
      Trace("Burst " + std::to_string(burst_ + 1) + " input " + std::to_string(c.index + 1) + ": " +
                std::to_string(c.bytes) + " bytes\n", LVX_TRACE_INPUT);
  }
  // After a failure the inputs not read yet still end this burst.
  for (; i < in_.size(); ++i) {
    RunCard& c = in_[i];
    c.bytes = c.workBytes = 0;
    int32_t e = t_->galvEndCard(st_, c.h, 0, c.bursting ? 1 : 0, burstStatus_);
    log_.Line("galvEndCard h=%d bytes=0 burst=%d status=%u -> %d", c.h, c.bursting ? 1 : 0, burstStatus_, e);
  }
  status_[9] = 0;
  return ok;
}

// Streams this burst's bytes of the input's work file to the output's, chunk by chunk: a copy or a
// byte-wise transform needs no more than one chunk at a time.
bool Run::CopyStep(const Step& s) {
  RunCard& src = in_[s.in - 1];
  RunCard& dst = out_[s.out - 1];
  if (src.workBytes == 0) return WriteWork(dst, nullptr, 0);
  return EachInputChunk(src, GALV_RC_READ_INPUT, [&](char* buf, uint32_t r) {
    if (s.kind == StepKind::Transform) {
      for (char* ch = buf; ch < buf + r; ++ch) {
        unsigned char u = static_cast<unsigned char>(*ch);
        if (s.transform == TransformKind::Upper) *ch = static_cast<char>(toupper(u));
        else if (s.transform == TransformKind::Lower) *ch = static_cast<char>(tolower(u));
        else {
          size_t p = s.from.find(*ch);
          if (p != std::string::npos) *ch = s.to[p];
        }
      }
    }
    return WriteWork(dst, buf, r);
  });
}

bool Run::SleepStep(uint32_t ms) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t done = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (done >= ms) return true;
    int64_t slice = std::min<int64_t>(100, ms - done);
    timespec d{static_cast<time_t>(slice / 1000), static_cast<long>((slice % 1000) * 1000000)};
    nanosleep(&d, nullptr);
    if (!Status()) return false;
  }
}

bool Run::ExitStep(const Step& s, std::string& detail) {
  const uint16_t code = s.exitCode;
  tagExitParamStruct b;
  memset(&b, 0, sizeof b);
  b.dwSize = LVX_EXIT_PARAM_SIZE;
  std::string mapPath = m_.path;
  b.pszMapPath = mapPath.data();

  std::string input;
  bool hasInput = false;
  if (s.in) {
    if (!ReadWork(in_[s.in - 1], input)) return false;
    hasInput = true;
  } else if (s.hasData) {
    input = s.data;
    hasInput = true;
  }

  char* lib = nullptr;
  char* arg = nullptr;
  void* inBuf = nullptr;
  uint16_t row = s.row;
  std::unique_ptr<ParserInfoBlock> parser;
  std::string libText = s.lib;
  std::string argText = s.text;
  if (code == 3) {
    // RUN: the child map (relative to this map's directory), no argument, the options text
    // after 264 reserved bytes.
    if (!libText.empty() && libText[0] != '/') libText = m_.dir + "/" + libText;
    const std::string& opts = s.text;
    argText.clear();
    inBuf = calloc(264 + opts.size() + 1, 1);
    if (inBuf) {
      memcpy(static_cast<char*>(inBuf) + 264, opts.data(), opts.size());
      b.dwInLen = static_cast<uint32_t>(264 + opts.size());
    }
  } else if (code == 8) {
    // The parser reads the card's data through the parser-info callbacks, not the input buffer.
    b.pContext = &row;
    b.dwInLen = 0;
    std::string schema = s.in ? in_[s.in - 1].info->szSchemaLocation : "";
    // The card the call is about: its input, else its output, else the first card.
    const uint16_t slot = static_cast<uint16_t>(s.in ? s.in - 1 : s.out ? in_.size() + s.out - 1 : 0);
    try {
      if (!xml_) xml_ = std::make_unique<XmlInstance>(m_, cards_);
      xml_->SelectCard(slot, input);
      parser = std::make_unique<ParserInfoBlock>(input, schema, *xml_, log_, objects_);
      if (s.in && s.row == 1) {  // a validation: what it reports is the input's objects
        Parsed& p = parsed_[s.in - 1];
        p.seen = true;
        p.events.clear();
        p.data = input;
        parser->RecordEvents(&p.events);
      } else if (s.out && !s.in) {
        parser->SetOutputObjects(&written_[s.out - 1]);
      }
    } catch (const std::bad_alloc&) {
      Fail(GALV_RC_NO_MEMORY);
      return false;
    }
    b.pParserInfo = parser->info();
  } else if (hasInput) {
    // Room for aliases resolved in place.
    inBuf = calloc(input.size() + 257, 1);
    if (inBuf) {
      memcpy(inBuf, input.data(), input.size());
      b.dwInLen = static_cast<uint32_t>(input.size() + 256);
    }
  }
  if (code != 8) {
    lib = static_cast<char*>(calloc(libText.size() + 257, 1));
    if (lib) memcpy(lib, libText.data(), libText.size());
  }
  arg = static_cast<char*>(calloc(argText.size() + 257, 1));
  if (arg) memcpy(arg, argText.data(), argText.size());
  if ((code != 8 && !lib) || !arg || ((code == 3 || (code != 8 && hasInput)) && !inBuf)) {
    free(lib), free(arg), free(inBuf);
    Fail(GALV_RC_NO_MEMORY);
    return false;
  }
  b.pInData = inBuf;

  int answer = 0;
  if (map_->exitProc) {
    log_.Line("exit call code=%u lib=%s arg=%s inlen=%u", code, LogText(lib).c_str(), LogText(arg).c_str(),
              b.dwInLen);
    answer = map_->exitProc(st_, code, lib, arg, &b);
  } else {
    memcpy(b.szMessage, "no exit procedure", 17);
  }
  bool ok = code == 8 ? b.lRC >= 0 : answer == 1;
  char msg[LVX_EXIT_MESSAGE_LEN + 1];
  size_t ml = strnlen(b.szMessage, LVX_EXIT_MESSAGE_LEN);
  memcpy(msg, b.szMessage, ml);
  msg[ml] = '\0';
  log_.Line("exit done code=%u answer=%d lRC=%d message=%s outlen=%u", code, answer, b.lRC, LogText(msg).c_str(),
            b.dwOutLen);
  bool good = true;
  if (ok) {
    if (s.out && b.pOutData && b.dwOutLen) good = WriteWork(out_[s.out - 1], b.pOutData, b.dwOutLen);
  } else {
    if (code == 8 && b.pOutData && *static_cast<char*>(b.pOutData))
      detail = static_cast<char*>(b.pOutData);  // the module's text may be a trimmed copy: strlen
    else
      detail = msg;
    Fail(GALV_RC_FAIL_FUNCTION);
    good = false;
  }
  free(b.pOutData);
  free(lib);
  free(arg);
  free(inBuf);
  return good;
}

bool Run::RunSteps(std::string& detail, bool& returned) {
  for (const Step& s : m_.steps) {
    switch (s.kind) {
      case StepKind::Copy:
      case StepKind::Transform:
        if (!CopyStep(s)) return false;
        break;
      case StepKind::Write:
        if (!WriteWork(out_[s.out - 1], s.text.data(), static_cast<uint32_t>(s.text.size()))) return false;
        break;
      case StepKind::Exit:
        if (!ExitStep(s, detail)) return false;
        if (aborted_) return false;
        break;
      case StepKind::Sleep:
        if (!SleepStep(s.ms)) return false;
        break;
      case StepKind::Objects:
        if (!ObjectsStep(s)) return false;
        break;
      case StepKind::XmlOut:
        if (!XmlOutStep(s, detail)) return false;
        break;
      case StepKind::XmlCopy:
        if (!XmlCopyStep(s, detail)) return false;
        break;
      case StepKind::Status:
        if (!Status()) return false;
        break;
      case StepKind::Return:
        returned = true;
        if (IsWarning(s.code)) Note(s.code);
        else if (s.code) Fail(s.code);
        if (s.code == GALV_RC_FAIL_FUNCTION && s.hasText && detail.empty()) detail = s.text;
        return true;
    }
  }
  return true;
}

// Writes an XML output card: its objects go through the parser's group and item rows (exit
// code 8), which return the markup; the card is what the output road leaves.
bool Run::XmlOutStep(const Step& s, std::string& detail) {
  std::vector<XmlOutputObject> objects;
  std::string why;
  const TypeTree& tree = m_.tree->tree();
  if (!ParseXmlOutputObjects(s.text, [&](const std::string& n) { return tree.Find(n); }, objects, why)) {
    detail = why;
    Fail(GALV_RC_FAIL_FUNCTION);
    return false;
  }
  return WriteXmlCard(s.out, std::move(objects), detail);
}

// Writes an XML output card from what the parser reported on an input card of the same tree.
bool Run::XmlCopyStep(const Step& s, std::string& detail) {
  const Parsed& p = parsed_[s.in - 1];
  if (!p.seen) {
    detail = "xmlcopy: no parser has read input " + std::to_string(s.in);
    Fail(GALV_RC_FAIL_FUNCTION);
    return false;
  }
  std::vector<XmlOutputObject> objects;
  std::string why;
  try {
    if (!XmlObjectsFromParse(p.events, m_.tree->tree(), p.data, objects, why)) {
      detail = "xmlcopy: " + why;
      Fail(GALV_RC_FAIL_FUNCTION);
      return false;
    }
  } catch (const std::bad_alloc&) {
    Fail(GALV_RC_NO_MEMORY);
    return false;
  }
  return WriteXmlCard(s.out, std::move(objects), detail);
}

bool Run::WriteXmlCard(uint16_t out, std::vector<XmlOutputObject> objects, std::string& detail) {
  if (!map_->exitProc) {
    detail = "no exit procedure";
    Fail(GALV_RC_FAIL_FUNCTION);
    return false;
  }
  std::string card;
  std::string failure;
  try {
    if (!xml_) xml_ = std::make_unique<XmlInstance>(m_, cards_);
    xml_->SelectCard(static_cast<uint16_t>(in_.size() + out - 1), std::string());
    written_[out - 1] = std::move(objects);
    ParserInfoBlock parser(std::string(), std::string(), *xml_, log_, objects_);
    parser.SetOutputObjects(&written_[out - 1]);
    std::vector<char> arg(257, '\0');
    XmlOutputWriter writer(xml_->get(), parser.info(), [&](uint16_t, tagExitParamStruct* b) {
      map_->exitProc(st_, 8, nullptr, arg.data(), b);
      if (b->lRC < 0 && failure.empty()) {
        failure.assign(b->szMessage, strnlen(b->szMessage, LVX_EXIT_MESSAGE_LEN));
        // The module's detail text names the cause (the writer frees it after this call).
        if (b->pOutData && b->dwOutLen)
          failure += "\n" + std::string(static_cast<const char*>(b->pOutData), strnlen(static_cast<const char*>(b->pOutData), b->dwOutLen));
      }
    });
    for (const XmlOutputObject& o : written_[out - 1]) writer.Write(o, card);
    log_.Line("xmlout out=%u calls=%zu bytes=%zu", out, writer.calls(), card.size());
  } catch (const std::bad_alloc&) {
    Fail(GALV_RC_NO_MEMORY);
    return false;
  }
  if (!failure.empty()) {
    detail = failure;
    Fail(GALV_RC_FAIL_FUNCTION);
    return false;
  }
  return card.empty() || WriteWork(out_[out - 1], card.data(), static_cast<uint32_t>(card.size()));
}

// Appends the parser's object listing so far (one line each) to an output, and starts a new one.
bool Run::ObjectsStep(const Step& s) {
  std::string text;
  for (const std::string& line : objects_) text += line + "\n";
  objects_.clear();
  return text.empty() || WriteWork(out_[s.out - 1], text.data(), static_cast<uint32_t>(text.size()));
}

// A run that made parser calls ends its instance in the parser module (row 5, TerminateMap), so
// the module frees what it keeps for the instance before the record goes.
void Run::EndXmlInstance() {
  if (!xml_ || !map_->exitProc) return;
  uint16_t row = 5;
  tagExitParamStruct b;
  memset(&b, 0, sizeof b);
  b.dwSize = LVX_EXIT_PARAM_SIZE;
  std::string mapPath = m_.path;
  b.pszMapPath = mapPath.data();
  b.pContext = &row;
  std::vector<std::string> ignored;
  ParserInfoBlock parser(std::string(), std::string(), *xml_, log_, ignored);
  b.pParserInfo = parser.info();
  std::vector<char> arg(257, '\0');  // an empty argument with its room to resolve in place
  log_.Line("exit call code=8 lib=(null) arg=\"\" inlen=0 (end of instance)");
  int answer = map_->exitProc(st_, 8, nullptr, arg.data(), &b);
  log_.Line("exit done code=8 answer=%d lRC=%d (end of instance)", answer, b.lRC);
  free(b.pOutData);
}

// Hands each output's paged burst data to its card.
bool Run::FlushOutputs() {
  for (RunCard& c : out_) {
    c.bytes = 0;
    if (c.workBytes == 0) continue;
    if (c.direct && c.work == -1) {
      int32_t w = Write(c.h, c.held.get(), c.workBytes);
      if (w < 0 || static_cast<uint32_t>(w) < c.workBytes) {
        Fail(GALV_RC_WRITE);
        return false;
      }
      c.bytes = c.workBytes;
      if (!Object(false)) return false;
      c.total += c.bytes;
      if (Tracing(LVX_TRACE_OUTPUT))
        Trace("Burst " + std::to_string(burst_ + 1) + " output " + std::to_string(c.index + 1) + ": " +
                  std::to_string(c.bytes) + " bytes\n", LVX_TRACE_OUTPUT);
      continue;
    }
    if (Seek(c.work, 0, 0) == -1) {
      Fail(GALV_RC_BUILD_OUTPUT);
      return false;
    }
    c.workMoved = true;
    char* buf = Chunk();
    if (!buf) return false;
    while (c.bytes < c.workBytes) {
      uint32_t want = std::min(kChunk, c.workBytes - c.bytes);
      int32_t r = Read(c.work, buf, want);
      if (r <= 0) {
        Fail(GALV_RC_BUILD_OUTPUT);
        return false;
      }
      int32_t w = Write(c.h, buf, static_cast<uint32_t>(r));
      if (w < 0 || w < r) {
        Fail(GALV_RC_WRITE);
        return false;
      }
      c.bytes += static_cast<uint32_t>(r);
      if (!Object(false)) return false;
    }
    c.total += c.bytes;
    if (Tracing(LVX_TRACE_OUTPUT))
      Trace("Burst " + std::to_string(burst_ + 1) + " output " + std::to_string(c.index + 1) + ": " +
                std::to_string(c.bytes) + " bytes\n", LVX_TRACE_OUTPUT);
  }
  return true;
}

void Run::AuditText() {
  if (audit_ == -1) return;
  std::string s = "<EngineData burst=\"" + std::to_string(burst_ + 1) + "\">\n";
  for (const RunCard& c : in_)
    s += "  <Card input=\"" + std::to_string(c.index + 1) + "\" bytes=\"" + std::to_string(c.bytes) + "\"/>\n";
  for (const RunCard& c : out_)
    s += "  <Card output=\"" + std::to_string(c.index + 1) + "\" bytes=\"" + std::to_string(c.bytes) + "\"/>\n";
  s += "</EngineData>\n";
  int32_t w = Write(audit_, s.data(), static_cast<uint32_t>(s.size()));
  if (w < 0 || static_cast<size_t>(w) < s.size()) Fail(GALV_RC_WRITE);
}

bool Run::EndCards(uint16_t outStatus) {
  bool ok = true;
  for (RunCard& c : out_) {
    int32_t e = t_->galvEndCard(st_, c.h, c.bytes, 0, outStatus);
    log_.Line("galvEndCard h=%d bytes=%u burst=0 status=%u -> %d", c.h, c.bytes, outStatus, e);
    if (e == -1) {
      Fail(GALV_RC_BUILD_OUTPUT);
      ok = false;
    }
  }
  return ok;
}

uint16_t Run::Execute(std::string& detail) {
  if (!Status()) return GALV_RC_USER_ABORTED;
  if (traceFlags_) {
    trace_ = LockedOpen(t_, true, tracePath_.c_str(), 3, 0, log_);  // -1: the run goes on untraced
    Trace("Map " + m_.name + " (" + m_.path + ")\n", LVX_TRACE_SUMMARY);
  }
  if (!OpenCards() || !OpenWorkFiles()) {
    CloseAll();
    return firstFailure_;
  }
  bool anyBursting = false;
  for (const RunCard& c : in_) anyBursting = anyBursting || c.bursting;
  bool stop = false;
  while (!stop) {
    burstStatus_ = 0;
    burstFailure_ = false;
    for (RunCard& c : out_) c.workBytes = 0, c.workRewound = false, c.bytes = 0;
    if (!Status()) break;
    bool returned = false;
    bool ok = ReadInputs();
    if (aborted_) break;
    if (ok) ok = RunSteps(detail, returned);
    if (aborted_) break;
    if (ok) ok = FlushOutputs();
    if (aborted_) break;
    if (!ok) stop = true;
    AuditText();
    EndCards(burstStatus_);
    int32_t eb = t_->galvEndBurst(st_, burstStatus_, 0);
    log_.Line("galvEndBurst status=%u restart=0 -> %d", burstStatus_, eb);
    ++burst_;
    if (eb != 0) {
      if (!firstFailure_) firstFailure_ = static_cast<uint16_t>(eb);
      stop = true;
    }
    if (returned || firstFailure_) stop = true;
    if (!stop) {
      bool more = false;
      for (const RunCard& c : in_) more = more || (c.bursting && !c.finished);
      if (!anyBursting || !more) stop = true;
    }
  }
  if (Tracing(LVX_TRACE_SUMMARY)) Trace("Map ended after " + std::to_string(burst_) + " bursts\n", LVX_TRACE_SUMMARY);
  EndXmlInstance();
  CloseAll();
  if (aborted_) {
    detail.clear();
    return GALV_RC_USER_ABORTED;
  }
  uint16_t rc = firstFailure_ ? firstFailure_ : lastWarning_;
  if (rc != GALV_RC_FAIL_FUNCTION) detail.clear();
  return rc;
}

}  // namespace

uint16_t RunMap(GalvMap* map, CARDINFO* cards, uint16_t count, const char* workPrefix, int32_t auditHandle,
                IoCallbackTable* table, GalvEngineOutput* out, const MapLoadOptions* options, EngineLog& log) {
  if (out) out->pData = nullptr, out->dwLen = 0;
  const size_t n = map->model.inputs.size() + map->model.outputs.size();
  if (cards && count != n) return GALV_RC_BAD_CARD_NO;
  // A run without cards of its own gets fresh records of the map's cards: a loaded map holds no
  // card records (8 KB each, per loaded map), and nothing one run does to them reaches the next.
  std::vector<CARDINFO> own;
  if (!cards) {
    try {
      own.resize(n ? n : 1);
    } catch (const std::bad_alloc&) {
      return GALV_RC_NO_MEMORY;
    }
    BuildCardInfo(map->model, own.data());
    cards = own.data();
  }
  if (!table || !table->galvOpen || !table->galvCreat || !table->galvSeek || !table->galvRead ||
      !table->galvWrite || !table->galvClose || !table->galvEndCard || !table->galvEndBurst)
    return GALV_RC_INTERNAL;
  std::string detail;
  uint16_t rc;
  {
    Run run(map, cards, workPrefix, auditHandle, table, options, log);
    rc = run.Execute(detail);
  }
  if (rc == GALV_RC_FAIL_FUNCTION && out) {
    char* d = static_cast<char*>(malloc(detail.size() + 1));
    if (d) {
      memcpy(d, detail.c_str(), detail.size() + 1);
      out->pData = d;
      out->dwLen = static_cast<uint32_t>(detail.size());
    }
  }
  return rc;
}

}  // namespace lvx::engine
