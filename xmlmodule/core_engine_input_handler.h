// CoreEngineInputHandler: the kind-1 handler: a data service pushes document events and the
// handler turns them into engine objects on the card's type tree, with the running count of the
// pushed character data as every object's start and end, and the data itself written to the
// card's input stream and into the engine's input buffer.
#pragma once

#include <cstdint>

#include <vector>

#include "lvx/data_service_handler.h"
#include "platform/qpi/qpi.h"
#include "xmlmodule/core_engine_handler.h"
#include "xmlmodule/java_route.h"

class CvlType;

class CoreEngineInputHandler : public CoreEngineHandler {
 public:
  CoreEngineInputHandler(tagExitParamStruct* exit, CvlMap* map);
  ~CoreEngineInputHandler() override;

  // Also hands the exit block's handle out to the card's adapter (property 330) the first time
  // the handler serves that block for that card.
  void initialize(tagExitParamStruct* exit) override;
  // Binds a C service: keeps its context and traversal procedure and looks up the card's
  // platform objects. 0, or the first non-zero platform status. A Java route bound before is
  // dropped.
  int initialize(tagExternalDataServiceHandler* service);
  // Binds a Java adapter (the handler owns the route); a C service bound before is dropped.
  void bindJava(cvl::JavaInputRoute* route);
  bool boundToJava() const { return fJava != nullptr; }
  // Asks the service to push the input document's events (on this thread). The service's
  // answer, or -1 when no service is bound; a Java adapter's traversal answers 0, or -1 when
  // it threw. Before a Java traversal the block's handle is written into property 330 again.
  // Every traversal starts from a clean state, and what a traversal leaves open (a document
  // never ended) is dropped after it, without calls to the engine.
  int traverseInput();
  // Forgets open elements and objects (their occurrences too), occurrence counts and the count
  // of character data.
  void resetTraversal();
  // The card object, its adapter and the adapter's input stream (property 320) of the current
  // card: 0, or the first non-zero platform status (the objects found so far are kept).
  int findCardObjects();

  int startDocument();
  void endDocument();
  // name and namespaceUri are UTF-8 (Java's modified UTF-8 too); a null or empty name is
  // refused. A name that is not UTF-8 is matched by its bytes only.
  int startElement(const char* name, const char* namespaceUri);
  int endElement(const char* name, const char* namespaceUri);
  int docCharacters(const char* data, int length);

  void beginObject(unsigned short typeIndex) override;
  void endObject(unsigned short typeIndex) override;
  // The search of the base, with every member tried kept on fMatchPath while it is tried: after
  // a match the path runs from the search's start to the match, the match on top.
  CvlType* findMatchingType(CvlType* parent, unsigned int nameHash) override;
  CvlType* findMatchingType(CvlType* type, CvlType* origin, unsigned int nameHash);
  // The deepest type of fMatchPath whose engine object is open; null when none is.
  CvlType* findFirstCommonAncestor();

  // The block handed to the service: instance, exit block, its context and traversal procedure.
  tagExternalDataServiceHandler fInputBlock;
  // Stacks of types, not owning, innermost (last) on top.
  std::vector<CvlType*> fTypeStack;    // open elements
  std::vector<CvlType*> fOpenObjects;  // types whose engine objects are open
  std::vector<CvlType*> fMatchPath;
  uint32_t fTotal;  // character-data bytes of this document so far
  QPIOBJECT fCardObject;
  QPIOBJECT fAdapterObject;
  QPIOBJECT fStreamObject;
  uint32_t fUnmatchedEnds;  // end events that found no open element
  cvl::JavaInputRoute* fJava;  // the bound Java adapter, or null

 private:
  void publishHandle();
  const tagExitParamStruct* fPublishedExit;  // block and card whose handle was last handed out
  uint16_t fPublishedSlot;
  void pushOccurrence(CvlType* t);
  void popOccurrence(CvlType* t);
  std::vector<CvlType*> fPushed;  // types with an occurrence this handler pushed and holds, in order
  void openPlain(CvlType* t);
  void closePlain(CvlType* t);
  // Ends and pops the open objects above t (t stays).
  void endObjectsAbove(CvlType* t);
};
