// The engine's side of a data-service output traversal, played by a test: a list of steps, each
// setting the engine's current item kind and level and calling one procedure of the block the
// module hands to the engine; the answers the engine receives are kept.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "lvx/data_service_handler.h"
#include "lvx/instance_set.h"

namespace lvx::testing {

// One step: the event, the kind and level of the engine's item, and the item's texts.
struct XdsStep {
  char event;  // 'D' start of document, 'd' its end, 'P' start of prolog, 'p' its end,
               // '<' start of element, '>' its end, 'c' character data ("1<2")
  uint16_t kind;
  int level;
  const char* name;
  const char* prefix;
  const char* uri;
};

struct XdsTraversal {
  std::vector<XdsStep> steps;
  std::vector<int> answers;
  bool contextKept = true;  // the block's context was the module's own after every step

  static XdsTraversal*& Current() {
    static XdsTraversal* current = nullptr;
    return current;
  }

  // The engine's traversal procedure (traverseOutputFn): runs the current traversal's steps.
  static int Traverse(tagExternalDataServiceHandler* block) {
    XdsTraversal* t = Current();
    auto* in = static_cast<InstanceSet*>(block->instance);
    void* handler = block->userContext;
    for (const XdsStep& s : t->steps) {
      in->outputItemKind = s.kind;
      in->outputItemLevel = static_cast<uint16_t>(s.level);
      tagXDSItemInformation* item = Item(s);
      int rc = -100;
      char data[] = "1<2";
      switch (s.event) {
        case 'D': rc = block->startDocumentFn(block, item); break;
        case 'd': rc = block->endDocumentFn(block, item); break;
        case 'P': rc = block->startPrologFn(block, item); break;
        case 'p': rc = block->endPrologFn(block, item); break;
        case '<': rc = block->startElementFn(block, item); break;
        case '>': rc = block->endElementFn(block, item); break;
        case 'c': rc = block->docCharactersFn(block, item, data, 3, 0); break;
      }
      free(item);
      t->answers.push_back(rc);
      t->contextKept = t->contextKept && block->userContext == handler;
    }
    return 7;
  }

 private:
  static tagXDSItemInformation* Item(const XdsStep& s) {
    const size_t n = strlen(s.prefix);
    auto* item = static_cast<tagXDSItemInformation*>(calloc(1, sizeof(tagXDSItemInformation) + n + 1));
    memcpy(item->typePrefix, s.prefix, n);
    item->typeName = s.name;
    item->typeUri = s.uri;
    item->level = s.level;
    item->iteration = 1;
    item->isComplex = s.event == '<' || s.event == '>';
    return item;
  }
};

}  // namespace lvx::testing
