// CoreEngineHandler: base of the three per-instance engine handlers (kind 0 XML card, kind 1
// data-service input, kind 2 data-service output). It holds the current card's exit block, the
// engine's parser info and the owning map, and offers the operations through which a document
// walk talks to the engine.
#pragma once

#include <cstdint>

#include "lvx/exit_param.h"
#include "lvx/ext_parser_info.h"

class CvlMap;
class CvlType;

class CoreEngineHandler {
 public:
  CoreEngineHandler(tagExitParamStruct* exit, CvlMap* map);
  virtual ~CoreEngineHandler();
  CoreEngineHandler(const CoreEngineHandler&) = delete;
  CoreEngineHandler& operator=(const CoreEngineHandler&) = delete;

  // Refreshes the exit block, parser info and the map's instance, then selects the map's
  // current card. Every override runs this first.
  virtual void initialize(tagExitParamStruct* exit);
  virtual void beginObject(unsigned short typeIndex);
  virtual void endObject(unsigned short typeIndex);
  // The member of parent that a name hash stands for, searching down through intermediate types.
  virtual CvlType* findMatchingType(CvlType* parent, unsigned int nameHash);
  CvlType* findMatchingType(CvlType* type, CvlType* origin, unsigned int nameHash);

  tagExitParamStruct* fExitParams;
  tagExtParserInfo* fParserInfo;
  CvlMap* fMap;

 protected:
  // One member search: it enters each type once, so that a tree with a cycle (a type among its
  // own members' members) ends, and a type shared by several members is searched once. Searches
  // nested in it on the same thread (through a substitution-group head) share its marks.
  class SearchScope {
   public:
    SearchScope();
    ~SearchScope();
    SearchScope(const SearchScope&) = delete;
    SearchScope& operator=(const SearchScope&) = delete;
    // false when the running search has entered type before.
    static bool enter(const CvlType* type);

   private:
    bool fOwner;
  };
};
