// Map, card and adapter objects, numbered properties, in-memory streams and the test log.
#include "platform/qpi/qpi_objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <unordered_set>

// Implements the opaque qpi handles: objects enter a sharded live set when constructed, and entry
// points turn a handle back into an object through fromHandle, which refuses handles that are not
// in the set. A map owns its cards, a card its adapter and an adapter its two streams, so deleting
// the map takes down the whole tree. Properties sit on the common base behind a lock per object,
// and setting one through the API also writes a log line. Card records are either copied into the
// map or borrowed from the caller, and the map reads them through one pointer in both cases.
CQpiBase::CQpiBase() : m_javaInstance(nullptr) {}
CQpiBase::~CQpiBase() = default;
void* CQpiBase::GetJavaInstance() const { return m_javaInstance; }
void CQpiBase::SetJavaInstance(void* instance) { m_javaInstance = instance; }

namespace qpi {

namespace {
// Incremented before use, so the first object gets 1 and 0 stays free as qpiObjectSerial's answer
// for a bad handle.
std::atomic<uint32_t> g_serial{0};

// ---- test log ----
std::mutex g_logMutex;
// -1 means logging is off.
int g_logFd = -1;
// Set by the first logged line or by qpiTestSetLogFile; from then on LVX_QPI_LOG is not consulted
// again.
bool g_logChecked = false;

// The caller holds g_logMutex. The previous file is closed first, so a null or empty path, or a
// failed open, leaves logging off.
void openLogLocked(const char* path) {
    if (g_logFd >= 0) close(g_logFd);
    g_logFd = -1;
    if (path && *path) g_logFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
}  // namespace

// Live objects: a handle is checked against this set before it is used, so a stale or
// foreign handle (a second destroy, a detached card) is refused instead of dereferenced. The set is
// split by handle into shards with a lock each: every run creates and destroys its own objects,
// and with one lock the worker threads would queue on one another for it.
namespace {
struct LiveShard {
    // Lookups take it shared, so they do not hold each other up; only creating and destroying an
    // object take it exclusively.
    std::shared_mutex mutex;
    std::unordered_set<const void*> set;
};
constexpr size_t kLiveShards = 16;

LiveShard& liveShard(const void* h) {
    // A function-local static is built on first use, so an object created during static
    // initialisation elsewhere still finds its shard ready.
    static LiveShard shards[kLiveShards];
    const auto p = reinterpret_cast<uintptr_t>(h);
    // The low four bits are dropped because heap addresses are usually 16-byte aligned and would
    // share them; higher bits are mixed in to spread the rest. For example 0x5010 gives 0x501 ^
    // 0x5 = 0x504, shard 4, and 0x5020 gives 0x507, shard 7.
    return shards[((p >> 4) ^ (p >> 12)) % kLiveShards];
}
}  // namespace

// Registration happens before the derived class's members are built. That works because the
// functions here give a handle to the caller only after construction has finished; keep that order
// when adding a new kind of object.
QpiObject::QpiObject(Kind k) : magic(kMagic), kind(k), serial(++g_serial) {
    LiveShard& shard = liveShard(handle());
    std::unique_lock<std::shared_mutex> lock(shard.mutex);
    shard.set.insert(handle());
}

QpiObject::~QpiObject() {
    LiveShard& shard = liveShard(handle());
    std::unique_lock<std::shared_mutex> lock(shard.mutex);
    shard.set.erase(handle());
    magic = 0;
}

QpiObject* fromHandle(QPIOBJECT h) {
    if (!h) return nullptr;
    {
        LiveShard& shard = liveShard(h);
        std::shared_lock<std::shared_mutex> lock(shard.mutex);
        if (!shard.set.count(h)) return nullptr;
    }
    // The handle is a CQpiBase pointer, so it has to be read back as that type before the
    // downcast; going straight from void* to QpiObject* would skip any base-class pointer
    // adjustment.
    auto* o = static_cast<QpiObject*>(static_cast<CQpiBase*>(h));
    return o->magic == kMagic ? o : nullptr;
}

// The kind test is what entitles callers to static_cast the result to Map, Card, Adapter, Stream
// or Page; there is no other type check after it.
QpiObject* fromHandle(QPIOBJECT h, Kind k) {
    QpiObject* o = fromHandle(h);
    return (o && o->kind == k) ? o : nullptr;
}

void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (!g_logChecked) {
        g_logChecked = true;
        // An already open log file is kept; the environment variable is only a fallback.
        if (g_logFd < 0) openLogLocked(getenv("LVX_QPI_LOG"));
    }
    if (g_logFd < 0) return;
    // The newline is joined on first so that the line goes out in one write call. The result is
    // ignored, since a failing log must not change what the logged call returns.
    std::string l = line + "\n";
    ssize_t w = write(g_logFd, l.data(), l.size());
    (void)w;
}

namespace {

class Stream : public QpiObject {
public:
    Stream() : QpiObject(Kind::Stream) {}
    // Guards data and pos together; streamWriteLocked relies on its caller holding it.
    std::mutex mutex;
    std::vector<uint8_t> data;
    // May lie past the end of data after a seek: a read there gets nothing and a non-empty write
    // fills the gap with zeros. Seek and write both keep it within 32 bits, which is why
    // qpiStreamTell can narrow it.
    uint64_t pos = 0;
};

class Page : public QpiObject {
public:
    Page() : QpiObject(Kind::Page) {}
    // Not owned: the bytes must stay valid until qpiStreamWritePage has copied them into a stream.
    const void* data = nullptr;
    uint32_t length = 0;
};

class Map;
class Card;

class Adapter : public QpiObject {
public:
    // The owned mark makes qpiObjectDestroy refuse the object, because its unique_ptr holder will
    // delete it.
    Adapter() : QpiObject(Kind::Adapter) { owned = true; }
    // Back pointer without ownership; it stays valid because the card owns this adapter.
    Card* card = nullptr;
    std::unique_ptr<Stream> input{new Stream};
    std::unique_ptr<Stream> output{new Stream};
};

class Card : public QpiObject {
public:
    Card() : QpiObject(Kind::Card) { owned = true; }
    // Back pointer set by makeCard; the map owns the card and so outlives it.
    Map* map = nullptr;
    uint32_t index = 0xFFFFFFFFu;             // in the map's array; attached: none
    std::vector<uint8_t> ownRecord;           // attached cards keep their own copy
    std::unique_ptr<Adapter> adapter{new Adapter};
};

class Map : public QpiObject {
public:
    Map() : QpiObject(Kind::Map) {}
    // Taken for numbered card lookup, record updates, attaching and detaching.
    std::mutex mutex;
    std::string path;
    std::vector<uint8_t> exeOptsCopy;
    std::vector<uint8_t> recordsCopy;  // count * kCardInfoSize, unless borrowed
    // The records and options in use: the copies above, or the caller's arrays for a map
    // made by qpiMapCreateAllObjectsBorrowed (those live until the map is destroyed).
    const uint8_t* records = nullptr;
    // Null when the map was created without options.
    const uint8_t* exeOpts = nullptr;
    // Fixed at creation; an update replaces the same number of records, so the card objects and
    // their indexes stay valid.
    uint32_t count = 0;
    // In record order, so cards[i] has index i. Holding pointers keeps each card's address, and
    // with it the handle, stable if the vector moves its elements.
    std::vector<std::unique_ptr<Card>> cards;
    // Kept apart from cards so that temporary cards do not take part in the numbering used by
    // cardByNumber.
    std::vector<std::unique_ptr<Card>> attached;
    QPISTATUSPROC statusProc = nullptr;
    void* statusArg = nullptr;

    const uint8_t* record(const Card* c) const {
        // With 8072-byte records, the card of index 2 starts at byte 16144. Going through records
        // each time means a card follows the map when an update switches it from borrowed to
        // copied records.
        return c->index == 0xFFFFFFFFu ? c->ownRecord.data() : records + c->index * kCardInfoSize;
    }
};

uint16_t recordType(const uint8_t* rec) {
    uint16_t t;
    // Copied bytewise because the record pointer may come from the caller and is not assumed to be
    // aligned for a 16-bit read.
    memcpy(&t, rec + 2, sizeof t);
    return t;
}

// Only bit 0 counts: a flags byte of 3 means input, 2 means output.
bool recordIsInput(const uint8_t* rec) { return (rec[4] & 1) != 0; }

// Stores the property directly, without setProperty, so no log line is written. It replaces
// whatever a caller had set under the same id and index 0.
void setAdapterType(Card* c, const uint8_t* rec) {
    Property p;
    p.type = Property::Integer;
    p.integer = recordType(rec);
    // Needed for updates, when other threads may already be reading this adapter's properties.
    std::lock_guard<std::mutex> lock(c->adapter->propMutex);
    c->adapter->props[{QPI_PROP_ADAPTER_TYPE, 0}] = p;
}

// The record is passed in because the card cannot supply it yet: an attached card receives its own
// copy only after this returns.
std::unique_ptr<Card> makeCard(Map* m, uint32_t index, const uint8_t* rec) {
    std::unique_ptr<Card> c(new Card);
    c->map = m;
    c->index = index;
    c->adapter->card = c.get();
    // A stream made by qpiStreamCreate may be destroyed by its user, but these two belong to the
    // adapter's unique_ptrs and would otherwise be deleted twice.
    c->adapter->input->owned = true;
    c->adapter->output->owned = true;
    Property in, out;
    in.type = out.type = Property::Object;
    in.object = c->adapter->input->handle();
    out.object = c->adapter->output->handle();
    // No lock is taken here, as the new adapter's handle has not been given to anyone yet.
    c->adapter->props[{QPI_PROP_INPUT_STREAM, 0}] = in;
    c->adapter->props[{QPI_PROP_OUTPUT_STREAM, 0}] = out;
    setAdapterType(c.get(), rec);
    return c;
}

int cardByNumber(QPIOBJECT map, uint32_t number, QPIOBJECT* card, bool input) {
    Map* m = static_cast<Map*>(fromHandle(map, Kind::Map));
    if (!m || !card || number == 0) return QPI_E_ARG;
    std::lock_guard<std::mutex> lock(m->mutex);
    // Counts only cards of the wanted direction. With records in, out, in, out, output number 2 is
    // the fourth record. The direction is read from the current records, so an update that flips
    // an input bit renumbers the cards.
    uint32_t seen = 0;
    for (auto& c : m->cards) {
        if (recordIsInput(m->record(c.get())) != input) continue;
        if (++seen == number) {
            *card = c->handle();
            return QPI_OK;
        }
    }
    return QPI_E_NOTFOUND;
}

std::string escapeText(const char* s, size_t n) {
    std::string out;
    out.reserve(n);
    // Keeps each property on one log line. The backslash is doubled too, so that a real line break
    // can be told from a backslash followed by the letter n.
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == '\n') out += "\\n";
        else if (s[i] == '\r') out += "\\r";
        else if (s[i] == '\\') out += "\\\\";
        else out += s[i];
    }
    return out;
}

std::string propPrefix(QpiObject* o, uint32_t id, uint32_t index) {
    return "prop " + std::to_string(o->serial) + " " + std::to_string(id) + " " + std::to_string(index);
}

int setProperty(QPIOBJECT object, uint32_t id, uint32_t index, Property p, const std::string& logValue) {
    QpiObject* o = fromHandle(object);
    if (!o) return QPI_E_ARG;
    {
        std::lock_guard<std::mutex> lock(o->propMutex);
        // The whole Property is replaced, so a set may also change its kind, for instance from
        // integer to text.
        o->props[{id, index}] = std::move(p);
    }
    // Logged after propMutex is released, so the file write does not hold up other users of this
    // object's properties.
    logLine(propPrefix(o, id, index) + " " + logValue);
    return QPI_OK;
}

// Looks the property up under the object's lock and hands it to fn; missing -> nullptr.
template <class Fn>
int withProperty(QPIOBJECT object, uint32_t id, uint32_t index, Fn fn) {
    QpiObject* o = fromHandle(object);
    if (!o) return QPI_E_ARG;
    std::lock_guard<std::mutex> lock(o->propMutex);
    auto it = o->props.find({id, index});
    // fn runs with propMutex held, and that mutex is not recursive: fn must not get or set
    // properties of the same object. What a missing property means is left to fn.
    return fn(it == o->props.end() ? nullptr : &it->second);
}

Stream* streamOf(QPIOBJECT h) { return static_cast<Stream*>(fromHandle(h, Kind::Stream)); }

int streamWriteLocked(Stream* s, const void* data, uint32_t count) {
    // Returns before any growth, so writing nothing past the end does not extend the stream.
    if (count == 0) return QPI_OK;
    if (!data) return QPI_E_ARG;
    uint64_t end = s->pos + count;
    // The sum is 64-bit and cannot wrap; the limit keeps size and position within the uint32_t
    // values the API reports.
    if (end > UINT32_MAX) return QPI_E_NOMEM;
    try {
        // Growing comes before the copy, so a failed allocation leaves content and position as
        // they were. With size 4 and position 6, writing 3 bytes grows the stream to 9 and leaves
        // bytes 4 and 5 zero.
        if (end > s->data.size()) s->data.resize(end, 0);
    } catch (const std::bad_alloc&) {
        return QPI_E_NOMEM;
    }
    memcpy(s->data.data() + s->pos, data, count);
    s->pos = end;
    return QPI_OK;
}

}  // namespace
}  // namespace qpi

using namespace qpi;

extern "C" {

}  // extern "C"

namespace {

int createMap(QPIOBJECT* map, const char* mapPath, const void* exeOpts, const void* cards, uint32_t cardCount,
              QPISTATUSPROC statusProc, void* statusArg, bool borrow) {
    if (!map) return QPI_E_ARG;
    *map = nullptr;
    if (cardCount && !cards) return QPI_E_ARG;
    try {
        // Held by unique_ptr until the last step, so running out of memory halfway frees the cards
        // already made and the caller's handle stays null.
        std::unique_ptr<Map> m(new Map);
        m->path = mapPath ? mapPath : "";
        auto* opts = static_cast<const uint8_t*>(exeOpts);
        auto* rec = static_cast<const uint8_t*>(cards);
        // Borrowing stores the two pointers only; the copy vectors stay empty, which is how
        // qpiMapUpdateCardInfos later recognises a map without its own records.
        if (borrow) {
            m->exeOpts = opts;
            m->records = cardCount ? rec : nullptr;
        } else {
            if (opts) {
                m->exeOptsCopy.assign(opts, opts + kExeOptsSize);
                m->exeOpts = m->exeOptsCopy.data();
            }
            if (cardCount) {
                // The cast makes the product a size_t: from 532083 records on, the byte count no
                // longer fits in 32 bits.
                m->recordsCopy.assign(rec, rec + size_t(cardCount) * kCardInfoSize);
                m->records = m->recordsCopy.data();
            }
        }
        m->count = cardCount;
        m->cards.reserve(cardCount);
        // Must follow the setup of records, because makeCard reads each card's kind from there.
        for (uint32_t i = 0; i < cardCount; ++i)
            m->cards.push_back(makeCard(m.get(), i, m->records + size_t(i) * kCardInfoSize));
        m->statusProc = statusProc;
        m->statusArg = statusArg;
        *map = m.release()->handle();
    } catch (const std::bad_alloc&) {
        return QPI_E_NOMEM;
    }
    return QPI_OK;
}

}  // namespace

extern "C" {

int qpiMapCreateAllObjects(QPIOBJECT* map, const char* mapPath, const void* exeOpts, const void* cards,
                           uint32_t cardCount, QPISTATUSPROC statusProc, void* statusArg) {
    return createMap(map, mapPath, exeOpts, cards, cardCount, statusProc, statusArg, false);
}

int qpiMapCreateAllObjectsBorrowed(QPIOBJECT* map, const char* mapPath, const void* exeOpts, const void* cards,
                                   uint32_t cardCount, QPISTATUSPROC statusProc, void* statusArg) {
    return createMap(map, mapPath, exeOpts, cards, cardCount, statusProc, statusArg, true);
}

int qpiMapUpdateCardInfos(QPIOBJECT map, const void* cards) {
    Map* m = static_cast<Map*>(fromHandle(map, Kind::Map));
    // A null array is accepted only for a map without cards, where there is nothing to replace.
    if (!m || (!cards && m->count)) return QPI_E_ARG;
    std::lock_guard<std::mutex> lock(m->mutex);
    if (m->count) {
        // A borrowed map takes its own copy here: the caller's array is never written.
        try {
            // Allocated at most once per map. If it fails, the map goes on using the borrowed
            // records unchanged.
            if (m->recordsCopy.empty()) m->recordsCopy.resize(size_t(m->count) * kCardInfoSize);
        } catch (const std::bad_alloc&) {
            return QPI_E_NOMEM;
        }
        // memmove because cards may be the map's own array from qpiMapGetCardInfos, in which case
        // source and destination are the same.
        memmove(m->recordsCopy.data(), cards, m->recordsCopy.size());
        m->records = m->recordsCopy.data();
    }
    // Only the numbered cards are refreshed; attached cards keep their own record and kind.
    for (auto& c : m->cards) setAdapterType(c.get(), m->record(c.get()));
    return QPI_OK;
}

int qpiMapGetInputCardObject(QPIOBJECT map, uint32_t number, QPIOBJECT* card) {
    return cardByNumber(map, number, card, true);
}

int qpiMapGetOutputCardObject(QPIOBJECT map, uint32_t number, QPIOBJECT* card) {
    return cardByNumber(map, number, card, false);
}

int qpiMapAttachCard(QPIOBJECT map, QPIOBJECT* card, const void* cardInfo) {
    Map* m = static_cast<Map*>(fromHandle(map, Kind::Map));
    if (!m || !card || !cardInfo) return QPI_E_ARG;
    *card = nullptr;
    try {
        auto* rec = static_cast<const uint8_t*>(cardInfo);
        std::vector<uint8_t> copy(rec, rec + kCardInfoSize);
        // Index 0xFFFFFFFF marks the card as attached, which makes Map::record use ownRecord
        // instead of the map's array.
        std::unique_ptr<Card> c = makeCard(m, 0xFFFFFFFFu, copy.data());
        c->ownRecord = std::move(copy);
        // Taken only now, so building the card and its streams does not block other users of the
        // map.
        std::lock_guard<std::mutex> lock(m->mutex);
        *card = c->handle();
        m->attached.push_back(std::move(c));
    } catch (const std::bad_alloc&) {
        return QPI_E_NOMEM;
    }
    return QPI_OK;
}

int qpiMapDetachCard(QPIOBJECT map, QPIOBJECT card) {
    Map* m = static_cast<Map*>(fromHandle(map, Kind::Map));
    Card* c = static_cast<Card*>(fromHandle(card, Kind::Card));
    if (!m || !c) return QPI_E_ARG;
    // Declared outside the locked block so that the card, its adapter and its streams are
    // destroyed after the map's mutex has been released.
    std::unique_ptr<Card> gone;
    {
        std::lock_guard<std::mutex> lock(m->mutex);
        for (auto it = m->attached.begin(); it != m->attached.end(); ++it) {
            // Only this map's attached list is searched, so a numbered card or a card of another
            // map gives QPI_E_NOTFOUND and is not touched.
            if (it->get() == c) {
                gone = std::move(*it);
                m->attached.erase(it);
                break;
            }
        }
    }
    return gone ? QPI_OK : QPI_E_NOTFOUND;
}

int qpiMapReportEvent(QPIOBJECT map, uint32_t event, uint32_t a, uint32_t b) {
    QpiObject* m = fromHandle(map, Kind::Map);
    if (!m) return QPI_E_ARG;
    logLine("event " + std::to_string(m->serial) + " " + std::to_string(event) + " " + std::to_string(a) + " " +
            std::to_string(b));
    return QPI_OK;
}

int qpiMapStatusProcedure(QPIOBJECT map) {
    Map* m = static_cast<Map*>(fromHandle(map, Kind::Map));
    if (!m) return 0;
    // Called with no qpi lock held, so the procedure may itself use the map.
    return m->statusProc ? m->statusProc() : 1;
}

int qpiMapGetCardInfos(QPIOBJECT map, const void** cards, uint32_t* cardCount) {
    Map* m = static_cast<Map*>(fromHandle(map, Kind::Map));
    if (!m) return QPI_E_ARG;
    // Either output may be null when the caller wants just the other one.
    if (cards) *cards = m->count ? m->records : nullptr;
    if (cardCount) *cardCount = m->count;
    return QPI_OK;
}

int qpiMapGetPath(QPIOBJECT map, const char** path) {
    Map* m = static_cast<Map*>(fromHandle(map, Kind::Map));
    if (!m || !path) return QPI_E_ARG;
    *path = m->path.c_str();
    return QPI_OK;
}

int qpiMapGetExeOpts(QPIOBJECT map, const void** exeOpts) {
    Map* m = static_cast<Map*>(fromHandle(map, Kind::Map));
    if (!m || !exeOpts) return QPI_E_ARG;
    *exeOpts = m->exeOpts;
    return QPI_OK;
}

int qpiMapGetStatusArg(QPIOBJECT map, void** statusArg) {
    Map* m = static_cast<Map*>(fromHandle(map, Kind::Map));
    if (!m || !statusArg) return QPI_E_ARG;
    *statusArg = m->statusArg;
    return QPI_OK;
}

int qpiCardGetAdapterObject(QPIOBJECT card, QPIOBJECT* adapter) {
    Card* c = static_cast<Card*>(fromHandle(card, Kind::Card));
    if (!c || !adapter) return QPI_E_ARG;
    *adapter = c->adapter->handle();
    return QPI_OK;
}

int qpiCardGetCardInfo(QPIOBJECT card, const void** cardInfo, uint32_t* index) {
    Card* c = static_cast<Card*>(fromHandle(card, Kind::Card));
    if (!c) return QPI_E_ARG;
    if (cardInfo) *cardInfo = c->map->record(c);
    if (index) *index = c->index;
    return QPI_OK;
}

int qpiCardGetMapObject(QPIOBJECT card, QPIOBJECT* map) {
    Card* c = static_cast<Card*>(fromHandle(card, Kind::Card));
    if (!c || !map) return QPI_E_ARG;
    *map = c->map->handle();
    return QPI_OK;
}

int qpiAdapterGetCardObject(QPIOBJECT adapter, QPIOBJECT* card) {
    Adapter* a = static_cast<Adapter*>(fromHandle(adapter, Kind::Adapter));
    if (!a || !card) return QPI_E_ARG;
    *card = a->card->handle();
    return QPI_OK;
}

int qpiObjectDestroy(QPIOBJECT object) {
    QpiObject* o = fromHandle(object);
    if (!o) return QPI_E_ARG;
    // The owned mark also catches an adapter's streams, which share their kind with free-standing
    // streams and could not be told apart by kind.
    if (o->owned || o->kind == Kind::Card || o->kind == Kind::Adapter) return QPI_E_STATE;
    // The destructor is virtual, so this runs the one of the real type; for a map it goes on
    // through cards, adapters and streams, and each handle leaves the live set.
    delete o;
    return QPI_OK;
}

uint32_t qpiObjectSerial(QPIOBJECT object) {
    QpiObject* o = fromHandle(object);
    return o ? o->serial : 0;
}

// ---- properties ----

int qpiPropertySetInteger(QPIOBJECT object, uint32_t id, uint32_t index, int32_t value) {
    Property p;
    p.type = Property::Integer;
    p.integer = value;
    return setProperty(object, id, index, std::move(p), "int " + std::to_string(value));
}

int qpiPropertyGetInteger(QPIOBJECT object, uint32_t id, uint32_t index, int32_t* value) {
    if (!value) return QPI_E_ARG;
    return withProperty(object, id, index, [&](Property* p) {
        if (!p) {
            *value = 0;
            return QPI_OK;
        }
        if (p->type != Property::Integer) return QPI_E_STATE;
        *value = p->integer;
        return QPI_OK;
    });
}

int qpiPropertySetText(QPIOBJECT object, uint32_t id, uint32_t index, const char* text, size_t length) {
    if (!text && length) return QPI_E_ARG;
    Property p;
    p.type = Property::Text;
    // A non-zero length keeps embedded NUL bytes, while length 0 stops at the first one. A null
    // text with length 0 stores the empty string.
    if (text) p.text.assign(text, length ? length : strlen(text));
    // Built in its own statement because p is moved away in the next call, where the order of
    // evaluating the arguments is not fixed.
    std::string shown = escapeText(p.text.data(), p.text.size());
    return setProperty(object, id, index, std::move(p), "text " + shown);
}

int qpiPropertyGetText(QPIOBJECT object, uint32_t id, uint32_t index, const char** text, size_t* length) {
    if (!text) return QPI_E_ARG;
    return withProperty(object, id, index, [&](Property* p) {
        if (!p) {
            *text = "";
            if (length) *length = 0;
            return QPI_OK;
        }
        if (p->type != Property::Text) return QPI_E_STATE;
        *text = p->text.c_str();
        if (length) *length = p->text.size();
        return QPI_OK;
    });
}

int qpiPropertySetPtr(QPIOBJECT object, uint32_t id, uint32_t index, void* value) {
    Property p;
    p.type = Property::Ptr;
    p.ptr = value;
    char buf[32];
    snprintf(buf, sizeof buf, "ptr %p", value);
    return setProperty(object, id, index, std::move(p), buf);
}

int qpiPropertyGetPtr(QPIOBJECT object, uint32_t id, uint32_t index, void** value) {
    if (!value) return QPI_E_ARG;
    return withProperty(object, id, index, [&](Property* p) {
        if (!p) {
            *value = nullptr;
            return QPI_OK;
        }
        if (p->type != Property::Ptr) return QPI_E_STATE;
        *value = p->ptr;
        return QPI_OK;
    });
}

int qpiPropertySetObject(QPIOBJECT object, uint32_t id, uint32_t index, QPIOBJECT value) {
    QpiObject* v = fromHandle(value);
    // Null is allowed and works as a reset: it is logged as "obj 0", and qpiPropertyGetObject then
    // answers QPI_E_NOTFOUND.
    if (value && !v) return QPI_E_ARG;
    Property p;
    p.type = Property::Object;
    // Only the handle is kept. Destroying the object it names does not clear this property.
    p.object = value;
    return setProperty(object, id, index, std::move(p), "obj " + std::to_string(v ? v->serial : 0));
}

int qpiPropertyGetObject(QPIOBJECT object, uint32_t id, uint32_t index, QPIOBJECT* value) {
    if (!value) return QPI_E_ARG;
    *value = nullptr;
    return withProperty(object, id, index, [&](Property* p) {
        // Unlike the other kinds, an object property has no zero value to return, so unset and
        // null are both reported as not found.
        if (!p || (p->type == Property::Object && !p->object)) return QPI_E_NOTFOUND;
        if (p->type != Property::Object) return QPI_E_STATE;
        *value = p->object;
        return QPI_OK;
    });
}

// ---- streams ----

int qpiStreamCreate(QPIOBJECT* stream) {
    if (!stream) return QPI_E_ARG;
    Stream* s = new (std::nothrow) Stream;
    if (!s) return QPI_E_NOMEM;
    *stream = s->handle();
    return QPI_OK;
}

int qpiStreamRead(QPIOBJECT stream, void* buffer, uint32_t count, uint32_t* got) {
    Stream* s = streamOf(stream);
    // Cleared before the checks, so a refused call also reports 0 bytes.
    if (got) *got = 0;
    if (!s || (!buffer && count)) return QPI_E_ARG;
    std::lock_guard<std::mutex> lock(s->mutex);
    // A position past the end would make the subtraction wrap, hence the test. With size 10,
    // position 7 and count 5, three bytes are read; the next read returns QPI_OK with 0.
    uint64_t avail = s->pos < s->data.size() ? s->data.size() - s->pos : 0;
    uint32_t n = avail < count ? uint32_t(avail) : count;
    if (n) memcpy(buffer, s->data.data() + s->pos, n);
    s->pos += n;
    if (got) *got = n;
    return QPI_OK;
}

int qpiStreamWrite(QPIOBJECT stream, const void* data, uint32_t count) {
    Stream* s = streamOf(stream);
    if (!s) return QPI_E_ARG;
    std::lock_guard<std::mutex> lock(s->mutex);
    return streamWriteLocked(s, data, count);
}

int qpiStreamSeek(QPIOBJECT stream, int64_t offset, int whence) {
    Stream* s = streamOf(stream);
    if (!s) return QPI_E_ARG;
    std::lock_guard<std::mutex> lock(s->mutex);
    int64_t base;
    switch (whence) {
        case 0: base = 0; break;
        case 1: base = int64_t(s->pos); break;
        case 2: base = int64_t(s->data.size()); break;
        default: return QPI_E_ARG;
    }
    int64_t target = base + offset;
    // Past the end is allowed and changes no data: at size 10, an offset of 5 from the end gives
    // position 15, and -4 gives 6.
    if (target < 0 || target > int64_t(UINT32_MAX)) return QPI_E_ARG;
    s->pos = uint64_t(target);
    return QPI_OK;
}

int qpiStreamTell(QPIOBJECT stream, uint32_t* position) {
    Stream* s = streamOf(stream);
    if (!s || !position) return QPI_E_ARG;
    std::lock_guard<std::mutex> lock(s->mutex);
    *position = uint32_t(s->pos);
    return QPI_OK;
}

int qpiStreamGetSize(QPIOBJECT stream, uint32_t* size) {
    Stream* s = streamOf(stream);
    if (!s || !size) return QPI_E_ARG;
    std::lock_guard<std::mutex> lock(s->mutex);
    *size = uint32_t(s->data.size());
    return QPI_OK;
}

int qpiStreamSetSize(QPIOBJECT stream, uint32_t size) {
    Stream* s = streamOf(stream);
    if (!s) return QPI_E_ARG;
    std::lock_guard<std::mutex> lock(s->mutex);
    try {
        s->data.resize(size, 0);
    } catch (const std::bad_alloc&) {
        return QPI_E_NOMEM;
    }
    // Shrinking from 10 to 4 bytes moves a position of 7 back to 4.
    if (s->pos > size) s->pos = size;
    return QPI_OK;
}

int qpiStreamNewPageRef(QPIOBJECT stream, QPIOBJECT* page, const void* data, uint32_t length) {
    // The stream is only checked, not remembered, so the page can be written to any stream.
    if (!streamOf(stream) || !page || (!data && length)) return QPI_E_ARG;
    Page* p = new (std::nothrow) Page;
    if (!p) return QPI_E_NOMEM;
    p->data = data;
    p->length = length;
    *page = p->handle();
    return QPI_OK;
}

int qpiStreamWritePage(QPIOBJECT stream, QPIOBJECT page) {
    Stream* s = streamOf(stream);
    Page* p = static_cast<Page*>(fromHandle(page, Kind::Page));
    if (!s || !p) return QPI_E_ARG;
    int rc;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        rc = streamWriteLocked(s, p->data, p->length);
    }
    // The page is released only on success. After a failure the caller still owns it and can retry
    // or pass it to qpiObjectDestroy.
    if (rc == QPI_OK) delete p;
    return rc;
}

int qpiStreamToFile(QPIOBJECT stream, const char* path, int append) {
    Stream* s = streamOf(stream);
    if (!s || !path || !*path) return QPI_E_ARG;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return QPI_E_IO;
    int rc = QPI_OK;
    {
        // Held for the whole file write, so the content cannot change halfway. The copy starts at
        // byte 0 and neither uses nor moves the stream's position.
        std::lock_guard<std::mutex> lock(s->mutex);
        size_t done = 0;
        while (done < s->data.size()) {
            ssize_t w = write(fd, s->data.data() + done, s->data.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                rc = QPI_E_IO;
                break;
            }
            // write may accept fewer bytes than asked, so the loop continues from what has been
            // taken so far.
            done += size_t(w);
        }
    }
    // Some file systems report a write error only at close, so its result counts too, without
    // replacing an earlier error.
    if (close(fd) != 0 && rc == QPI_OK) rc = QPI_E_IO;
    return rc;
}

int qpiTestSetLogFile(const char* path) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    // Without this, switching logging off before the first logged line would be undone when
    // logLine opens the file named by LVX_QPI_LOG.
    g_logChecked = true;
    openLogLocked(path);
    return (path && *path && g_logFd < 0) ? QPI_E_IO : QPI_OK;
}

}  // extern "C"
