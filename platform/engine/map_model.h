// The parsed form of one compiled map: its cards, its options and its steps.
// A MapModel is built once (GetCardInfo, LoadGalvMap) and is read-only afterwards, so any
// number of runs may share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lvx/engine_card_record.h"

namespace lvx::engine {

class CompiledTypeTree;

// Card kinds as the card record carries them.
enum : uint16_t {
  kKindFile = 0,
  kKindEcho = 4,
  kKindDb = 5,
  kKindApp = 6,
  kKindMap = 22,
};

struct CardDef {
  bool input = true;
  uint16_t number = 0;  // 1-based within its direction
  uint16_t kind = kKindFile;
  std::string text;     // file path (absolute for file cards) or adapter command
  std::string label;
  uint8_t flags = 0;    // card-record flags: 1 input, 2 reuse work file, 4 append, 16 update in place
  uint32_t integral = 1;
  uint32_t backupOn = 0, backupAlways = 0, backupInMapDir = 0, backupAppend = 0;
  uint32_t backupDefaultName = 0;
  uint16_t backupType = 0;
  std::string backupPath;
  uint32_t rollback = 0;
  uint32_t retryOn = 0;
  uint16_t retryAttempts = 0, retryInterval = 0;
  uint32_t ignoreWarnings = 0;
  uint16_t onSuccess = 1;
  uint16_t scope = 1;
  uint32_t inputSetting = 0;
  uint8_t validation = 0;
  std::string schema;   // schema location of an XML card
  std::string dbInfo;   // database information of a database card
  std::string rootType; // type=NAME: root type of an XML card (default: the tree's root)
  std::string namespaces; // XML output card: its namespace list ("URI [PREFIX] URI [PREFIX] ...")
};

// One option of the options record, set by name.
struct OptionValue {
  uint32_t offset = 0;
  uint32_t width = 0;    // 2 or 4 for numbers, the field size for texts
  bool isText = false;
  uint32_t number = 0;
  std::string text;
};

enum class StepKind { Copy, Transform, Write, Exit, Sleep, Status, Return, Objects, XmlOut, XmlCopy };

enum class TransformKind { Upper, Lower, Translate };

struct Step {
  StepKind kind = StepKind::Copy;
  int line = 0;
  uint16_t in = 0;    // input number (1-based), 0 none
  uint16_t out = 0;   // output number (1-based), 0 none
  TransformKind transform = TransformKind::Upper;
  std::string from, to;  // Translate: byte i of from becomes byte i of to
  std::string text;      // Write data; Return detail; Exit argument
  uint16_t exitCode = 0;
  bool hasLib = true;    // false only for the external-parser exit
  std::string lib;
  std::string data;      // Exit: literal input data (used when in == 0)
  bool hasData = false;
  uint16_t row = 0;      // Exit code 8: parser row
  uint32_t ms = 0;       // Sleep
  uint16_t code = 0;     // Return
  bool hasText = false;
};

struct MapModel {
  std::string path;   // absolute map path
  std::string dir;    // its directory
  std::string name;
  std::vector<CardDef> inputs, outputs;
  std::vector<OptionValue> options;
  uint32_t burstBytes = 0;  // 0: one burst
  std::vector<Step> steps;
  // Type tree of the map's XML cards: "types" (text form in typeFile) or "schema" (typeFile is an
  // XSD, schemaRoot its global element); empty: none. Compiled at load.
  std::string typeSource, typeFile, schemaRoot;
  bool schemaDocument = false;  // "schema FILE ROOT document": a document type above the root
  // "parserlog [FILE]": every XML input card's validation writes the parser run log, named after
  // FILE (absolute; default the map's own path), which loses its last four characters for "_log.xml".
  bool parserLog = false;
  std::string parserLogBase;
  std::shared_ptr<const CompiledTypeTree> tree;
  std::vector<EngineCardRecord> cardTable;  // by card slot (inputs first), with the tree
};

// Parses map text. On failure returns false with a one-line reason in error (with the line number).
bool ParseMap(const std::string& text, const std::string& mapPath, MapModel& out, std::string& error);

// Absolute form of a map path (against the current directory when relative; no chdir).
std::string AbsoluteMapPath(const char* path);

// Exit code of a name (EXIT, RUN, ... or a number); 0 when unknown.
uint16_t ExitCodeFromName(const std::string& name);

}  // namespace lvx::engine
