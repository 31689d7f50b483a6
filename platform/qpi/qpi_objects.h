// Internal object model of qpi: every handle is a QpiObject (a CQpiBase).
#ifndef LVX_PLATFORM_QPI_QPI_OBJECTS_H
#define LVX_PLATFORM_QPI_QPI_OBJECTS_H

#include "platform/qpi/qpi.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qpi {

constexpr uint32_t kMagic = 0x51504931u;  // "QPI1"
constexpr size_t kCardInfoSize = 8072;
constexpr size_t kExeOptsSize = 1224;

enum class Kind { Map, Card, Adapter, Stream, Page, Event };

struct Property {
    enum Type { Integer, Text, Ptr, Object } type = Integer;
    int32_t integer = 0;
    std::string text;
    void* ptr = nullptr;
    QPIOBJECT object = nullptr;
};

class QpiObject : public CQpiBase {
public:
    explicit QpiObject(Kind k);
    ~QpiObject() override;

    uint32_t magic;
    Kind kind;
    uint32_t serial;
    bool owned = false;  // belongs to a map (cards, adapters, their streams)

    std::mutex propMutex;
    std::map<std::pair<uint32_t, uint32_t>, Property> props;

    QPIOBJECT handle() { return static_cast<void*>(static_cast<CQpiBase*>(this)); }
};

// The live object behind a handle, or nullptr when it is not one (of kind k).
QpiObject* fromHandle(QPIOBJECT h);
QpiObject* fromHandle(QPIOBJECT h, Kind k);

// Test log (see qpi.h).
void logLine(const std::string& line);

}  // namespace qpi

#endif
